# Compiles nonnull_warning.c with COMPILER (a C or C++ compiler; LANGUAGE c or
# c++) and the public header in INCLUDE_DIR: without NULL_KEY it must compile
# without any warning; with it, it must draw a -Wnonnull warning.
#
#   cmake -DCOMPILER=cc -DLANGUAGE=c -DINCLUDE_DIR=... -P nonnull_warning.cmake
set(source ${CMAKE_CURRENT_LIST_DIR}/nonnull_warning.c)
set(flags -x ${LANGUAGE} -fsyntax-only -Wall -Wextra -I${INCLUDE_DIR})

execute_process(COMMAND ${COMPILER} ${flags} ${source}
                RESULT_VARIABLE status ERROR_VARIABLE clean_output OUTPUT_VARIABLE clean_output)
if(NOT status EQUAL 0 OR NOT clean_output STREQUAL "")
  message(FATAL_ERROR "a valid key does not compile cleanly (${status}):\n${clean_output}")
endif()

execute_process(COMMAND ${COMPILER} ${flags} -DNULL_KEY ${source}
                RESULT_VARIABLE status ERROR_VARIABLE null_output OUTPUT_VARIABLE null_output)
if(NOT status EQUAL 0 OR NOT null_output MATCHES "-Wnonnull")
  message(FATAL_ERROR "a null key draws no -Wnonnull warning (${status}):\n${null_output}")
endif()
message(STATUS "a null key warns:\n${null_output}")
