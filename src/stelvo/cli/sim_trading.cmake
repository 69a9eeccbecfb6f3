stelvo_module(NAME sim_trading SOURCES sim_trading.cpp
              LINKS cli_args trader strategy_import common_async common_files common_json platform_errors
                    CLI11::CLI11 fmt::fmt
              TEST_LINKS platform_strategy)
# The paper-trading command; installed with the library (see the top-level install rules).
add_executable(stelvo-paper "${CMAKE_CURRENT_LIST_DIR}/sim_trading_main.cpp")
target_link_libraries(stelvo-paper PRIVATE stelvo_sim_trading)
# A strategy plug-in it loads may call any public function of the library.
stelvo_plugin_host(stelvo-paper MODULES indicators ta)
if(TARGET sim_trading_test)
  # The command's tests run the program as a real process.
  add_dependencies(sim_trading_test stelvo-paper)
  target_compile_definitions(sim_trading_test PRIVATE
                             STELVO_PAPER_EXE="$<TARGET_FILE:stelvo-paper>"
                             STELVO_README="${STELVO_ROOT_DIR}/README.md")
endif()
