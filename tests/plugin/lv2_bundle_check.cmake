# Checks the built LV2 bundle as a user installs it: the bundle is copied to a
# fresh folder outside the build tree and only that folder is on LV2_PATH.
#  - The plug-in binary needs no library of the build tree: no libquorvane
#    among its needed libraries and no run path into the build folder.
#  - lv2info finds the plug-in by its URI with exactly two audio inputs and
#    two audio outputs, and the author's e-mail is a mailto: address.
#  - plugin_load_check (a minimal host) loads the copied binary and makes an
#    instance of the plug-in.
#   cmake -DLV2INFO=<lv2info> -DLOADER=<plugin_load_check> -DREADELF=<readelf>
#         -DBUNDLE=<bundle dir> -DBUILD_DIR=<build tree> -DURI=<plug-in URI>
#         -P lv2_bundle_check.cmake
string(RANDOM LENGTH 12 suffix)
set(tmp_root "/tmp/qvn_lv2_${suffix}")
file(MAKE_DIRECTORY "${tmp_root}")
file(COPY "${BUNDLE}" DESTINATION "${tmp_root}")
get_filename_component(bundle_name "${BUNDLE}" NAME)
set(copy "${tmp_root}/${bundle_name}")
set(ENV{LV2_PATH} "${tmp_root}")

function(fail text)
  file(REMOVE_RECURSE "${tmp_root}")
  message(FATAL_ERROR "${text}")
endfunction()

file(GLOB binaries "${copy}/*.so")
list(LENGTH binaries binary_count)
if(binary_count EQUAL 0)
  fail("no plug-in binary in ${copy}")
endif()
foreach(binary IN LISTS binaries)
  execute_process(COMMAND "${READELF}" -d "${binary}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("readelf failed on ${binary}")
  endif()
  if(dynamic MATCHES "libquorvane")
    fail("${binary} still needs libquorvane:\n${dynamic}")
  endif()
  if(dynamic MATCHES "R(UN)?PATH[^\n]*${BUILD_DIR}")
    fail("${binary} has a run path into the build folder:\n${dynamic}")
  endif()
endforeach()

execute_process(COMMAND "${LV2INFO}" "${URI}"
  OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("lv2info failed (${result}):\n${errors}")
endif()
if(NOT info MATCHES "Name:[ \t]+Quorvane Demo Plugin")
  fail("plug-in name missing:\n${info}")
endif()
foreach(direction Input Output)
  string(REGEX MATCHALL "lv2core#AudioPort[ \t\r\n]+http://lv2plug.in/ns/lv2core#${direction}Port"
    ports "${info}")
  list(LENGTH ports count)
  if(NOT count EQUAL 2)
    fail("expected 2 audio ${direction} ports, found ${count}:\n${info}")
  endif()
endforeach()
file(GLOB ttl_files "${copy}/*.ttl")
set(mbox_ok FALSE)
foreach(ttl IN LISTS ttl_files)
  file(READ "${ttl}" text)
  if(text MATCHES "foaf:mbox <([^>]*)>")
    if(NOT CMAKE_MATCH_1 MATCHES "^mailto:[^/]+@")
      fail("foaf:mbox is not a mailto: address in ${ttl}: ${CMAKE_MATCH_1}")
    endif()
    set(mbox_ok TRUE)
  endif()
endforeach()
if(NOT mbox_ok)
  fail("no foaf:mbox in the bundle's descriptions")
endif()

list(GET binaries 0 binary)
get_filename_component(binary_name "${binary}" NAME)
execute_process(COMMAND "${LOADER}" "${copy}" "${binary_name}" "${URI}"
  OUTPUT_VARIABLE out ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
file(REMOVE_RECURSE "${tmp_root}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the copied plug-in could not be loaded (${result}):\n${out}\n${errors}")
endif()
message(STATUS "Copied LV2 bundle ${URI}: self-contained, 2 audio inputs, 2 audio outputs, instantiated")
