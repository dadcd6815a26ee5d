# Checks the built VST3 bundle as a user installs it: copied to a fresh folder
# outside the build tree, its binary needs no library of the build tree (no
# libquorvane, no run path into the build folder) and loads there, offering
# the VST3 factory entry point.
#   cmake -DLOADER=<plugin_load_check> -DREADELF=<readelf>
#         -DBINARY=<the bundle's .so> -DBUILD_DIR=<build tree> -P vst3_bundle_check.cmake
# The bundle is the .vst3 folder three levels above the binary
# (<name>.vst3/Contents/x86_64-linux/<name>.so).
get_filename_component(BUNDLE "${BINARY}" DIRECTORY)
get_filename_component(BUNDLE "${BUNDLE}" DIRECTORY)
get_filename_component(BUNDLE "${BUNDLE}" DIRECTORY)
string(RANDOM LENGTH 12 suffix)
set(tmp_root "/tmp/qvn_vst3_${suffix}")
file(MAKE_DIRECTORY "${tmp_root}")
file(COPY "${BUNDLE}" DESTINATION "${tmp_root}")
get_filename_component(bundle_name "${BUNDLE}" NAME)
file(GLOB binaries "${tmp_root}/${bundle_name}/Contents/x86_64-linux/*.so")
list(LENGTH binaries binary_count)
if(NOT binary_count EQUAL 1)
  file(REMOVE_RECURSE "${tmp_root}")
  message(FATAL_ERROR "expected one binary in ${bundle_name}/Contents/x86_64-linux, found ${binary_count}")
endif()
execute_process(COMMAND "${READELF}" -d "${binaries}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
set(problem "")
if(NOT result EQUAL 0)
  set(problem "readelf failed")
elseif(dynamic MATCHES "libquorvane")
  set(problem "the binary still needs libquorvane:\n${dynamic}")
elseif(dynamic MATCHES "R(UN)?PATH[^\n]*${BUILD_DIR}")
  set(problem "the binary has a run path into the build folder:\n${dynamic}")
else()
  get_filename_component(folder "${binaries}" DIRECTORY)
  get_filename_component(name "${binaries}" NAME)
  execute_process(COMMAND "${LOADER}" "${folder}" "${name}" --vst3
    OUTPUT_VARIABLE out ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    set(problem "the copied binary could not be loaded (${result}):\n${out}\n${errors}")
  endif()
endif()
file(REMOVE_RECURSE "${tmp_root}")
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
message(STATUS "Copied VST3 bundle ${bundle_name}: self-contained, loads")
