# The README's installation as written, on a fresh build folder: its configure, build and
# install commands, cut from README.md, into a folder and a prefix under WORK_DIR. Then
# configures, builds and runs the outside project in CONSUMER_SOURCE_DIR against that prefix,
# and checks what it prints. Then the README's plug-in section, its files taken from
# README.md as they stand there: built against the prefix and run, and configured with
# add_subdirectory of STELVO_SOURCE_DIR in place of find_package. Run by CTest through
# `cmake -P`; STELVO_JOBS, when set, is the install build's number of jobs.
foreach(var STELVO_SOURCE_DIR CONSUMER_SOURCE_DIR WORK_DIR EXPECTED_VERSION)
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
file(READ "${STELVO_SOURCE_DIR}/README.md" readme)

# ---- The README's installation, as written ----

# The shell lines of the section's code blocks that begin with "cmake ", continuation lines
# joined: configure, build and install, run in that order from the source folder with the
# README's build folder and prefix moved under WORK_DIR.
string(FIND "${readme}" "\n## Using the library from your program\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no section 'Using the library from your program'")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
string(SUBSTRING "${section}" 1 -1 section)
string(FIND "${section}" "\n## " end)
string(SUBSTRING "${section}" 0 ${end} section)
string(REGEX MATCHALL "\n    cmake ([^\n]*\\\\\n)*[^\n]*" install_commands "${section}")
set(prefix "${WORK_DIR}/prefix")
set(steps "")
foreach(command IN LISTS install_commands)
  string(REGEX REPLACE "\\\\\n *" "" command "${command}")
  string(STRIP "${command}" command)
  # The folder and prefix are moved, so nothing outside WORK_DIR is written: a README that
  # names others needs this test changed with it.
  if(NOT command MATCHES "^cmake (-S \\. -B|--build|--install) build/library( |$)" OR
     (command MATCHES "^cmake --install" AND NOT command MATCHES " --prefix /opt/stelvo$"))
    message(FATAL_ERROR "The README's install command '${command}' is not one this test "
                        "knows (configure, build, install of build/library into /opt/stelvo)")
  endif()
  string(REGEX MATCH "^cmake (-S|--build|--install)" step "${command}")
  list(APPEND steps "${CMAKE_MATCH_1}")
  string(REPLACE " build/library" " '${WORK_DIR}/library-build'" command "${command}")
  string(REPLACE " /opt/stelvo" " '${prefix}'" command "${command}")
  if(DEFINED ENV{STELVO_JOBS})
    string(REPLACE "$(nproc)" "$ENV{STELVO_JOBS}" command "${command}")
  endif()
  message(STATUS "README install step: ${command}")
  run_step("The README's install step '${command}'" bash -c "cd '${STELVO_SOURCE_DIR}' && ${command}")
endforeach()
if(NOT steps STREQUAL "-S;--build;--install")
  message(FATAL_ERROR "The README's install section should configure, build and install "
                      "(cmake -S, cmake --build, cmake --install), in that order; it has: ${steps}")
endif()
foreach(installed include/stelvo/version.hpp include/stelvo/common/datetime.hpp
                  lib/cmake/stelvo/stelvoConfig.cmake lib/cmake/stelvo/stelvoConfigVersion.cmake
                  lib/cmake/stelvo/stelvo_plugin_host.cmake share/stelvo/psx_sample_1m.csv
                  bin/stelvo-paper)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "The installation lacks ${installed}")
  endif()
endforeach()
foreach(internal include/stelvo/platform/portfolio_book.hpp
                 include/stelvo/platform/portfolio_fill.hpp)
  if(EXISTS "${prefix}/${internal}")
    message(FATAL_ERROR "The installation holds the internal header ${internal}")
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

# ---- The README's plug-in, as written ----

# The fenced block of the README whose first line is `first_line`, that line included.
function(readme_block first_line out_var)
  string(FIND "${readme}" "\n${first_line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no code block starting with '${first_line}'")
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n```" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out_var} "${block}" PARENT_SCOPE)
endfunction()

set(plugin_src "${WORK_DIR}/readme_plugin")
readme_block("// my_strategy.cpp" strategy_cpp)
readme_block("# CMakeLists.txt" plugin_cmake)
readme_block("// main.cpp" main_cpp)
readme_block("// trade it on paper through the facade" facade_call)
file(WRITE "${plugin_src}/my_strategy.cpp" "${strategy_cpp}")
file(WRITE "${plugin_src}/main.cpp" "${main_cpp}")
# The facade call is compiled (not run: a Trader starts a bot) inside a function.
file(WRITE "${plugin_src}/facade_call.cpp"
     "#include \"stelvo/trader.hpp\"\n[[maybe_unused]] static void facade_call() {\n${facade_call}}\n")
set(check_lines "
# Added by the test: the README's facade call, compiled only.
add_library(readme_facade_call OBJECT facade_call.cpp)
target_link_libraries(readme_facade_call PRIVATE stelvo::trader)
")
file(WRITE "${plugin_src}/CMakeLists.txt" "${plugin_cmake}${check_lines}")

run_step("Configuring the README's plug-in project" "${CMAKE_COMMAND}" -S "${plugin_src}"
         -B "${WORK_DIR}/plugin-build" -D "CMAKE_PREFIX_PATH=${prefix}"
         -D CMAKE_BUILD_TYPE=Release)
run_step("Building the README's plug-in project" "${CMAKE_COMMAND}" --build
         "${WORK_DIR}/plugin-build")
execute_process(COMMAND "${WORK_DIR}/plugin-build/my_bot"
                WORKING_DIRECTORY "${WORK_DIR}/plugin-build"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "Loaded MyStrategy, trading on 15 bars of history\n")
  message(FATAL_ERROR "The README's program did not load the README's plug-in (${rc}):\n${out}\n${err}")
endif()
string(STRIP "${out}" loaded)
# A file that is no plug-in: the refusal and its cause, printed as the README shows.
file(WRITE "${WORK_DIR}/plugin-build/broken.so" "not a shared library")
execute_process(COMMAND "${WORK_DIR}/plugin-build/my_bot" "./broken.so"
                WORKING_DIRECTORY "${WORK_DIR}/plugin-build"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "^Could not load strategy from [^\n]*/broken.so\n  because: [^\n]*broken.so")
  message(FATAL_ERROR "The README's program printed no refusal with its cause (${rc}):\n${out}\n${err}")
endif()
message(STATUS "README plug-in: ${loaded}")

# The same CMake file with add_subdirectory of the sources in place of find_package: it
# configures, and the plug-in builds (the program would build the library from its sources).
string(REPLACE "find_package(stelvo REQUIRED CONFIG)"
               "add_subdirectory(\"${STELVO_SOURCE_DIR}\" stelvo)" subdir_cmake "${plugin_cmake}")
if(subdir_cmake STREQUAL plugin_cmake)
  message(FATAL_ERROR "The README's plug-in CMake file has no find_package(stelvo REQUIRED CONFIG)")
endif()
set(subdir_src "${WORK_DIR}/readme_plugin_subdir")
file(WRITE "${subdir_src}/CMakeLists.txt" "${subdir_cmake}")
file(COPY "${plugin_src}/my_strategy.cpp" "${plugin_src}/main.cpp" DESTINATION "${subdir_src}")
run_step("Configuring the README's plug-in project with add_subdirectory" "${CMAKE_COMMAND}"
         -S "${subdir_src}" -B "${WORK_DIR}/subdir-build" -D CMAKE_BUILD_TYPE=Release)
run_step("Building the README's plug-in with add_subdirectory" "${CMAKE_COMMAND}" --build
         "${WORK_DIR}/subdir-build" --target my_strategy)
