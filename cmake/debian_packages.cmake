# Installs a missing Debian package at configure time, so that the README's
# commands work on a fresh machine as .ci/run does. apt-get runs as root, or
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
