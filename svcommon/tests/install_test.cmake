# Installs svcommon into a temporary prefix, then configures, builds and runs
# a consumer project that finds it with find_package(svcommon).
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCXX=... -DCXX_FLAGS=... -P install_test.cmake
foreach(var BUILD_DIR SOURCE_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 10 suffix)
set(root "${tmp}/svcommon-install-${suffix}")
file(MAKE_DIRECTORY "${root}")

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${root}")
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# The run-time library and the development files are components of their own.
step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component svcommon --prefix "${root}/prefix")
step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --component svcommon_dev --prefix "${root}/prefix")
foreach(f include/svcommon/vek_log.h include/svcommon/CConfig.h)
  if(NOT EXISTS "${root}/prefix/${f}")
    file(REMOVE_RECURSE "${root}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
step(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${root}/build" -G Ninja
     "-DCMAKE_PREFIX_PATH=${root}/prefix" "-DCMAKE_CXX_COMPILER=${CXX}"
     "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Debug)
step(${CMAKE_COMMAND} --build "${root}/build")
step("${root}/build/consumer")
if(NOT step_output STREQUAL "consumer ok\n")
  file(REMOVE_RECURSE "${root}")
  message(FATAL_ERROR "consumer printed: ${step_output}")
endif()
# The consumer must have picked up the installed library, not the build tree.
step(ldd "${root}/build/consumer")
if(NOT step_output MATCHES "${root}/prefix/[^\n]*libsvcommon\\.so\\.1")
  file(REMOVE_RECURSE "${root}")
  message(FATAL_ERROR "consumer does not use the installed library:\n${step_output}")
endif()
file(REMOVE_RECURSE "${root}")
message(STATUS "installed svcommon found and linked")
