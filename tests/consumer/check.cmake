# Installs the Stelvo build in STELVO_BUILD_DIR into a fresh prefix under WORK_DIR, then
# configures, builds and runs the outside project in CONSUMER_SOURCE_DIR against that
# prefix, and checks what it prints. Run by CTest through `cmake -P`.
foreach(var STELVO_BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR EXPECTED_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check.cmake needs -D ${var}=...")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run_step("Installing the build" "${CMAKE_COMMAND}" --install "${STELVO_BUILD_DIR}"
         --prefix "${prefix}")
foreach(installed include/stelvo/version.hpp include/stelvo/common/datetime.hpp
                  lib/cmake/stelvo/stelvoConfig.cmake lib/cmake/stelvo/stelvoConfigVersion.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "The installation lacks ${installed}")
  endif()
endforeach()
run_step("Configuring the outside project" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}"
         -B "${WORK_DIR}/build" -D "CMAKE_PREFIX_PATH=${prefix}" -D CMAKE_BUILD_TYPE=Release)
run_step("Building the outside project" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run_step("Running the outside program" "${WORK_DIR}/build/consumer")
set(expected "stelvo ${EXPECTED_VERSION} | sharpe 22.4499 | 2025-01-06T07:00:00+00:00")
string(STRIP "${step_output}" printed)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "The outside program printed '${printed}', expected '${expected}'")
endif()
message(STATUS "Outside program: ${printed}")
