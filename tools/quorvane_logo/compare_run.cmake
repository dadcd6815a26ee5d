# Runs quorvane-logo once more and compares its output with the PNG the
# build embedded.
#   cmake -DTOOL=<quorvane-logo> -DEMBEDDED=<png> -DWORK=<dir> -P compare_run.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${TOOL} ${WORK}/logo.png RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "quorvane-logo failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/logo.png ${EMBEDDED}
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "a second run of quorvane-logo differs from ${EMBEDDED}")
endif()
