# Installs the missing Debian packages that the build and its tests need, at
# configure time, so that the README's commands work on a fresh machine as
# .ci/run does. Included once, by the top-level project, before the folders
# that look for them. apt-get runs as root, or
# through sudo when it asks no password; otherwise configure says what to
# install and find_package reports the rest. Off unless asked for
# (-DVANTORELL_INSTALL_PACKAGES=ON, as the default preset does): configuring
# must not change the system behind the user's back.
option(VANTORELL_INSTALL_PACKAGES "Install missing Debian packages at configure time" OFF)

# vantorell_need_debian_package(FILE PACKAGE): installs PACKAGE when FILE is missing.
function(vantorell_need_debian_package file package)
  if(EXISTS "${file}" OR CMAKE_CROSSCOMPILING OR NOT VANTORELL_INSTALL_PACKAGES)
    return()
  endif()
  find_program(VANTORELL_APT_GET apt-get)
  if(NOT VANTORELL_APT_GET)
    message(WARNING "${file} is missing and there is no apt-get: install ${package}")
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(as_root)
  if(NOT uid STREQUAL "0")
    find_program(VANTORELL_SUDO sudo)
    if(VANTORELL_SUDO)
      execute_process(COMMAND ${VANTORELL_SUDO} -n true RESULT_VARIABLE sudo_rc OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT VANTORELL_SUDO OR NOT sudo_rc EQUAL 0)
      message(WARNING "${file} is missing: install ${package} (apt-get install ${package})")
      return()
    endif()
    set(as_root ${VANTORELL_SUDO} -n)
  endif()
  message(STATUS "Installing the Debian package ${package} (${file} is missing)")
  execute_process(COMMAND ${as_root} ${VANTORELL_APT_GET} update -qq OUTPUT_QUIET)
  execute_process(COMMAND ${as_root} env DEBIAN_FRONTEND=noninteractive ${VANTORELL_APT_GET}
                          install -y -qq ${package}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${file}")
    message(WARNING "Installing ${package} failed (${rc})")
  endif()
endfunction()

# The command line's own libraries, and the image libraries that the full API
# reads PNG and JPEG through.
if(VANTORELL_BUILD_TOOLS)
  vantorell_need_debian_package(/usr/include/CLI/CLI.hpp libcli11-dev)
  vantorell_need_debian_package(/usr/include/nlohmann/json.hpp nlohmann-json3-dev)
  vantorell_need_debian_package(/usr/include/spng.h libspng-dev)
  vantorell_need_debian_package(/usr/include/turbojpeg.h libturbojpeg0-dev)
endif()
# What the tests run: GNU parallel and zsh for the batch test, Mono for the C#
# wrapper, dpkg-shlibdeps for the Debian package, and what pip and pytest need
# for the Python package.
if(VANTORELL_BUILD_TESTS AND VANTORELL_BUILD_TOOLS)
  foreach(need IN ITEMS
          "/usr/bin/parallel|parallel"
          "/usr/bin/zsh|zsh"
          "/usr/bin/mcs|mono-mcs"
          "/usr/bin/mono|mono-runtime"
          "/usr/bin/dpkg-shlibdeps|dpkg-dev"
          "/usr/bin/python3|python3"
          "/usr/lib/python3/dist-packages/pip/__init__.py|python3-pip"
          "/usr/lib/python3/dist-packages/setuptools/__init__.py|python3-setuptools"
          "/usr/lib/python3/dist-packages/wheel/__init__.py|python3-wheel"
          "/usr/bin/python3-config|python3-dev"
          "/usr/share/doc/python3-venv/copyright|python3-venv"
          "/usr/include/pybind11/pybind11.h|pybind11-dev"
          "/usr/lib/python3/dist-packages/pybind11/__init__.py|python3-pybind11"
          "/usr/lib/python3/dist-packages/numpy/__init__.py|python3-numpy"
          "/usr/lib/python3/dist-packages/PIL/__init__.py|python3-pil"
          "/usr/lib/python3/dist-packages/pytest/__init__.py|python3-pytest")
    string(REPLACE "|" ";" need "${need}")
    vantorell_need_debian_package(${need})
  endforeach()
endif()
