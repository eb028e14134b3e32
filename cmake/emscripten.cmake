# The browser build's toolchain: Emscripten's own toolchain file, found
# through the em-config that comes with the emcc on PATH, wherever it is
# installed (Debian's package, or an emsdk after `source emsdk_env.sh`).
if(NOT DEFINED ENV{VANTORELL_EMSCRIPTEN_ROOT})
  find_program(VANTORELL_EM_CONFIG em-config)
  if(NOT VANTORELL_EM_CONFIG)
    message(FATAL_ERROR "em-config is not on PATH: install emscripten (apt-get install emscripten)")
  endif()
  execute_process(COMMAND ${VANTORELL_EM_CONFIG} EMSCRIPTEN_ROOT OUTPUT_VARIABLE root
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${root}/cmake/Modules/Platform/Emscripten.cmake")
    message(FATAL_ERROR "em-config gives no Emscripten with a CMake toolchain (${root})")
  endif()
  # try_compile reads this file again in the same process: ask em-config once.
  set(ENV{VANTORELL_EMSCRIPTEN_ROOT} "${root}")
endif()
include("$ENV{VANTORELL_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake")
