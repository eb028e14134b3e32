# What the MinGW-w64 toolchains share; each sets VANTORELL_MINGW_PREFIX and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
# The -posix compilers: their runtime has std::thread (on winpthread), which
# the default -win32 alternative lacks.
set(CMAKE_C_COMPILER ${VANTORELL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTORELL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTORELL_MINGW_PREFIX}-windres)
# widl writes a type library for its own target's pointer size.
find_program(VANTORELL_WIDL NAMES ${VANTORELL_MINGW_PREFIX}-widl widl)
set(CMAKE_FIND_ROOT_PATH /usr/${VANTORELL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The DLL stands alone: no libgcc, libstdc++ or winpthread DLLs beside it
# (-static links winpthread in).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
