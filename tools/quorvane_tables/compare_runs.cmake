# Runs quorvane-tables twice into fresh directories and checks that both runs,
# and the tables the build embedded, are identical byte for byte, and that the
# provenance record carries the input's SHA-256.
#   cmake -DTOOL=... -DSOFA=... -DWORK=... -DEMBEDDED=... -P compare_runs.cmake
set(files j_l_irs.f32 j_r_irs.f32 ltol_speaker_irs.f32 ltor_speaker_irs.f32
  rtol_speaker_irs.f32 rtor_speaker_irs.f32 target_values.f32 provenance.txt)
file(REMOVE_RECURSE ${WORK})
foreach(run a b)
  file(MAKE_DIRECTORY ${WORK}/${run})
  execute_process(COMMAND ${TOOL} --sofa ${SOFA} --out ${WORK}/${run} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "quorvane-tables failed (${result})")
  endif()
endforeach()
foreach(f ${files})
  foreach(other ${WORK}/b ${EMBEDDED})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/a/${f} ${other}/${f}
      RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "${f} differs between ${WORK}/a and ${other}")
    endif()
  endforeach()
endforeach()
# The provenance record names the input by its digest.
file(SHA256 ${SOFA} digest)
file(READ ${WORK}/a/provenance.txt provenance)
string(FIND "${provenance}" "sha256: ${digest}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "provenance.txt does not carry the input's SHA-256 ${digest}")
endif()
file(REMOVE_RECURSE ${WORK})
