# Dependencies point down: the processors in effects/ and denoise/ may include
# the engine's DSP base (vector math, FFT, ring buffer, resampler), its
# records (the public types, the common object and its shared spectra, the
# control state, the source record, a talker's block ring, geometry), the CPU
# level with its kernel tables and lane types, and the logger and exception, but never the coordinators above them (rooms, layouts, participants, the
# mixer, the sound manager). Run with: cmake -DROOT=<repository> -P tests/include_floors.cmake
cmake_minimum_required(VERSION 3.22)
set(ALLOWED
  engine/quorvane.h
  engine/quorvane_complex.h
  engine/quorvane_vector_math.h
  engine/quorvane_FFT.h
  engine/circular_buffer.h
  engine/quorvane_resampler.h
  engine/quorvane_common_object.h
  engine/qvn_shared_spectra.h
  engine/quorvane_flags.h
  engine/qvn_source.h
  engine/qvn_block_ring.h
  engine/quorvane_geometry.h
  engine/quorvane_logger.h
  engine/quorvane_exception.h
  engine/qvn_cpu_features.h
  engine/qvn_kernels.h
  engine/qvn_simd.h)

file(GLOB SOURCES ${ROOT}/effects/*.h ${ROOT}/effects/*.cpp ${ROOT}/denoise/*.h ${ROOT}/denoise/*.cpp)
set(FAULTS "")
foreach(source IN LISTS SOURCES)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"engine/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    if(NOT CMAKE_MATCH_1 IN_LIST ALLOWED)
      file(RELATIVE_PATH name ${ROOT} ${source})
      string(APPEND FAULTS "  ${name} includes ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
endforeach()
list(LENGTH SOURCES count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
if(FAULTS)
  message(FATAL_ERROR "effects/ and denoise/ reach above the DSP base:\n${FAULTS}")
endif()
