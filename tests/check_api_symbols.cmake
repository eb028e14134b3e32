# Fails unless the API library's dynamic symbol table defines exactly the
# functions of api.h.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected vantorell_decrypt_file vantorell_decrypt_pixels vantorell_encrypt_file
    vantorell_encrypt_pixels vantorell_key_format vantorell_key_generate vantorell_key_load
    vantorell_key_parse vantorell_key_save vantorell_last_error vantorell_status_text
    vantorell_version)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}")
endif()
message(STATUS "exported exactly: ${names}")
