# Cross-build for 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf. Tests run under qemu-arm (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VANTORELL_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VANTORELL_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VANTORELL_ARM_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VANTORELL_ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Header-only packages (CLI11, nlohmann-json) live in the host's /usr/include
# and /usr/share/cmake; libraries are searched for the target only, so a host
# library is never linked in. Arch-specific headers sit under
# /usr/include/<triplet>, which the host's differs from.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${VANTORELL_ARM_TRIPLET})
# pkg-config sees only the target's .pc files (from armhf packages, if any).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VANTORELL_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_program(VANTORELL_QEMU_ARM qemu-arm)
if(VANTORELL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTORELL_QEMU_ARM} -L /usr/${VANTORELL_ARM_TRIPLET})
else()
  message(WARNING "qemu-arm is missing (apt-get install qemu-user): the tests cannot run, "
                  "configure with -DVANTORELL_BUILD_TESTS=OFF")
endif()
