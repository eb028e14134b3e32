# The Windows tests, from the Linux build: run.sh cross-builds Vantorell.dll in
# the test's own build folder, reads its PE tables with pe_check and runs our
# host under Wine against this build's bytes. Included from tests/.
add_executable(vantorell_pe_check ${CMAKE_CURRENT_LIST_DIR}/pe_check.cpp)
target_link_libraries(vantorell_pe_check PRIVATE vantorell_warnings)
find_program(VANTORELL_WINE wine)
foreach(arch IN ITEMS x86_64 i686)
  find_program(VANTORELL_MINGW_GCC_${arch} ${arch}-w64-mingw32-g++-posix)
  find_program(VANTORELL_MINGW_WIDL_${arch} ${arch}-w64-mingw32-widl)
  if(NOT VANTORELL_MINGW_GCC_${arch} OR NOT VANTORELL_MINGW_WIDL_${arch} OR NOT VANTORELL_WINE)
    message(STATUS "Windows tests (${arch}): SKIPPED, they need mingw-w64, mingw-w64-tools and wine "
                   "(apt-get install mingw-w64 mingw-w64-tools wine wine64 wine32:i386)")
  endif()
  if(TARGET vantorell_cli)
    set(name windows.${arch})
    add_test(NAME ${name}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh ${arch} ${CMAKE_CURRENT_BINARY_DIR}/windows-${arch}
                     $<TARGET_FILE:vantorell_cli> $<TARGET_FILE:vantorell_pe_check> ${PROJECT_VERSION})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)
  endif()
endforeach()
