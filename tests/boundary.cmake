cmake_minimum_required(VERSION 3.25)
# Fails when a host (tools/, bindings/, web/, bench/) includes a header that
# is neither a public one (include/vantorell/) nor one of its own folder's.
# bench/micro.cpp measures single passes of the core and may reach inside.
# Usage: cmake -DSOURCE_DIR=... -P boundary.cmake
set(exempt bench/micro.cpp)

file(GLOB_RECURSE hosts RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.hpp ${SOURCE_DIR}/tools/*.h
     ${SOURCE_DIR}/bindings/*.cpp ${SOURCE_DIR}/bindings/*.hpp ${SOURCE_DIR}/bindings/*.h
     ${SOURCE_DIR}/web/*.cpp ${SOURCE_DIR}/web/*.hpp ${SOURCE_DIR}/web/*.h
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.hpp ${SOURCE_DIR}/bench/*.h)
set(faults "")
foreach(host IN LISTS hosts)
  if(host IN_LIST exempt OR host MATCHES "/tests/")
    continue()
  endif()
  get_filename_component(folder ${SOURCE_DIR}/${host} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${host} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "^vantorell/[^/]+\\.h$" AND EXISTS ${SOURCE_DIR}/include/${header})
      continue()
    endif()
    if(NOT header MATCHES "/" AND EXISTS ${folder}/${header})
      continue()
    endif()
    list(APPEND faults "${host}: #include \"${header}\"")
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "hosts reach past include/vantorell:\n  ${shown}")
endif()
message(STATUS "every host includes only include/vantorell and its own folder")
