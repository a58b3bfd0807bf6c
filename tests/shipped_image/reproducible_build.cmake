# Builds the sub-process executable from a copy of the sources in a folder
# of another name, at another time, and fails unless the image is the same
# byte for byte as the reference: the preset's own build of the project,
# made earlier from the project's folder, or, without one, a first build
# from another copy. Run with cmake -P and
#   -DSOURCE_DIR=<the project> -DWORK_DIR=<scratch folder>
#   -DTOOLCHAIN_FILE=<toolchain file, relative to the project>
#   [-DREFERENCE_IMAGE=<subprocess.exe of the preset's build>]
# on the minimal route.
cmake_minimum_required(VERSION 3.21)

file(REMOVE_RECURSE "${WORK_DIR}")
set(_hashes)
set(_copies first second-copy-in-a-longer-folder-name)
if(REFERENCE_IMAGE)
  file(SHA256 "${REFERENCE_IMAGE}" _hash)
  message(STATUS "${REFERENCE_IMAGE}: SHA-256 ${_hash}")
  list(APPEND _hashes ${_hash})
  list(REMOVE_AT _copies 0)
endif()
foreach(_copy ${_copies})
  set(_source "${WORK_DIR}/source-${_copy}")
  set(_build "${WORK_DIR}/build-${_copy}")
  # The product's sources only: the tests are not part of the image.
  file(MAKE_DIRECTORY "${_source}")
  file(COPY "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake"
            "${SOURCE_DIR}/cef_minimal" "${SOURCE_DIR}/cef_sdk"
            "${SOURCE_DIR}/subprocess"
       DESTINATION "${_source}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${_source}" -B "${_build}" -G Ninja
            -DCMAKE_BUILD_TYPE=Release -DSUBPROCESS_BUILD_TESTS=OFF
            "-DCMAKE_TOOLCHAIN_FILE=${_source}/${TOOLCHAIN_FILE}"
    OUTPUT_QUIET RESULT_VARIABLE _result)
  if(_result)
    message(FATAL_ERROR "configuring ${_build} failed")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${_build}" --target subprocess
    OUTPUT_QUIET RESULT_VARIABLE _result)
  if(_result)
    message(FATAL_ERROR "building ${_build} failed")
  endif()
  file(SHA256 "${_build}/subprocess/subprocess.exe" _hash)
  message(STATUS "${_build}/subprocess/subprocess.exe: SHA-256 ${_hash}")
  list(APPEND _hashes ${_hash})
  # The second build starts in a later second, so that a time stamp shows.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 2)
endforeach()

list(GET _hashes 0 _first)
list(GET _hashes 1 _second)
if(NOT _first STREQUAL _second)
  message(FATAL_ERROR "the two builds differ")
endif()
message(STATUS "the two builds are the same byte for byte")
file(REMOVE_RECURSE "${WORK_DIR}")
