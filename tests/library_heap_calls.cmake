# A library must not trim or retune the heap of the process that loads it:
# malloc_trim walks every arena of the host process under each arena's lock
# and can take hundreds of milliseconds in a large process. Fails when the
# shared library refers to any such function.
# Run with: cmake -DNM=<nm> -DLIBRARY=<libquorvane.so> -P tests/library_heap_calls.cmake
cmake_minimum_required(VERSION 3.22)
set(FORBIDDEN malloc_trim mallopt)

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
  RESULT_VARIABLE result OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
# The listing must name the C heap's own functions, or it is not the listing
# of the library's imports.
if(NOT symbols MATCHES "[ \t]U[ \t]+free(@|\n)")
  message(FATAL_ERROR "no import of free in the listing of ${LIBRARY}:\n${symbols}")
endif()
foreach(name IN LISTS FORBIDDEN)
  if(symbols MATCHES "[ \t]U[ \t]+${name}(@|\n)")
    message(FATAL_ERROR "${LIBRARY} calls ${name}, which works on the whole process's heap")
  endif()
endforeach()
