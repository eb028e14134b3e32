# A Debian package of the command and the libraries, for the nodes of a
# cluster: `cpack -G DEB` in the build folder gives vantorell_VERSION_ARCH.deb.
# dpkg-shlibdeps (dpkg-dev) reads the ELF files for Depends, so they name the
# Debian libraries this build was linked against and their versions.
set(CPACK_PACKAGE_NAME vantorell)
set(CPACK_PACKAGE_VENDOR "Vantorell")
# Who answers for the package: a distributor sets it to their own name and
# address (-DVANTORELL_MAINTAINER="Name <address>").
set(VANTORELL_MAINTAINER "The Vantorell project" CACHE STRING
    "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${VANTORELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTORELL_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "The vantorell command (encrypt, decrypt, keygen, chi2, analyze), its man page and shell
completions, and the libraries with their headers, pkg-config and CMake files.
It reads BMP, PNG and JPEG pictures and writes BMP or PNG, as the destination's name says.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries are found in the staging tree, not asked of dpkg.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
