# The Python package's tests, included from tests/CMakeLists.txt: pip installs
# it into a folder and into a venv as the README says, then pytest runs each
# test file against the folder, with the command-line host to compare with.
# The extension is built by pip, not with this build's sanitizers, so only
# plain native builds run these.
set(python_dir ${CMAKE_CURRENT_BINARY_DIR}/python)
set(python_tests ${PROJECT_SOURCE_DIR}/bindings/python/tests)
file(MAKE_DIRECTORY ${python_dir})
# Both installs build in one folder outside the source tree; the venv's reuses
# the objects of the first.
set(python_env VANTORELL_PYTHON_BUILD=${python_dir}/build PYTHONDONTWRITEBYTECODE=1)
add_test(NAME python.install.target
         COMMAND bash ${python_tests}/install.sh target ${python_dir}/target ${PROJECT_SOURCE_DIR})
add_test(NAME python.install.venv
         COMMAND bash ${python_tests}/install.sh venv ${python_dir}/venv ${PROJECT_SOURCE_DIR})
set_tests_properties(python.install.target PROPERTIES FIXTURES_SETUP python_package TIMEOUT 600
                     ENVIRONMENT "${python_env}")
set_tests_properties(python.install.venv PROPERTIES FIXTURES_REQUIRED python_package TIMEOUT 600
                     ENVIRONMENT "${python_env}")
foreach(part IN ITEMS cipher errors metrics formats plan)
  add_test(NAME python.${part}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp=${python_dir}/tmp-${part}
                   ${python_tests}/test_${part}.py
           WORKING_DIRECTORY ${python_dir})
  set_tests_properties(python.${part} PROPERTIES FIXTURES_REQUIRED python_package ENVIRONMENT
    "PYTHONPATH=${python_dir}/target;PYTHONDONTWRITEBYTECODE=1;VANTORELL_CLI=$<TARGET_FILE:vantorell_cli>;VANTORELL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()
