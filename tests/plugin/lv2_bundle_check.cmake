# Checks the built LV2 bundle as a host sees it: lv2info must find the
# plug-in by its URI and list exactly two audio inputs and two audio outputs.
#   cmake -DLV2INFO=<lv2info> -DBUNDLE=<bundle dir> -DURI=<plug-in URI> -P lv2_bundle_check.cmake
get_filename_component(search_dir "${BUNDLE}" DIRECTORY)
set(ENV{LV2_PATH} "${search_dir}")
execute_process(COMMAND "${LV2INFO}" "${URI}"
  OUTPUT_VARIABLE info ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lv2info failed (${result}):\n${errors}")
endif()
if(NOT info MATCHES "Name:[ \t]+Quorvane Demo Plugin")
  message(FATAL_ERROR "plug-in name missing:\n${info}")
endif()
foreach(direction Input Output)
  string(REGEX MATCHALL "lv2core#AudioPort[ \t\r\n]+http://lv2plug.in/ns/lv2core#${direction}Port"
    ports "${info}")
  list(LENGTH ports count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "expected 2 audio ${direction} ports, found ${count}:\n${info}")
  endif()
endforeach()
message(STATUS "LV2 bundle ${URI}: 2 audio inputs, 2 audio outputs")
