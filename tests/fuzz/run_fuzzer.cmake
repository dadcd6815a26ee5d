# Runs one libFuzzer target for a bounded time over a working copy of its
# seed corpus; any crash, leak, sanitizer report or broken invariant fails.
# The random seed is fixed so that a run in CI explores the same way each time.
#   cmake -DFUZZER=<exe> -DSEEDS=<seed dir> -DWORK=<work dir> -DSECONDS=<n>
#         [-DOPTIONS=<extra libFuzzer flags>] -P run_fuzzer.cmake
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
separate_arguments(extra UNIX_COMMAND "${OPTIONS}")
execute_process(
  COMMAND "${FUZZER}" -seed=1 -max_total_time=${SECONDS} -timeout=30 -rss_limit_mb=3072
    -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${extra}
    "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCH "stat::number_of_executed_units: *[0-9]+" runs "${output}")
if(NOT result EQUAL 0)
  string(LENGTH "${output}" length)
  if(length GREATER 20000)
    math(EXPR start "${length} - 20000")
    string(SUBSTRING "${output}" ${start} 20000 output)
  endif()
  message(FATAL_ERROR "${FUZZER} failed (${result}); reproducer in ${WORK}/artifacts\n${output}")
endif()
message(STATUS "${FUZZER}: ${runs}")
