stelvo_module(NAME trader SOURCES trader.cpp
              LINKS cycle_engine stream_feed feed_mode platform_account_auth platform_dashboard
                    platform_backtest_engine
                    strategy_import strategy_bridge
                    platform_settings platform_errors platform_strategy platform_data_service
                    common_async common_files common_json
                    OpenSSL::Crypto spdlog::spdlog fmt::fmt
                    common_logging
              TEST_LINKS platform_console)
# The facade's tests load strategies from plug-in files and module paths (the plug-ins are
# built for the loader's tests); the plug-ins resolve the strategy classes in the test
# program.
if(TARGET trader_test AND TARGET strategy_plugin_one_class)
  add_dependencies(trader_test strategy_plugin_one_class strategy_plugin_neither)
  stelvo_plugin_host(trader_test)
  target_compile_definitions(trader_test PRIVATE
                             STELVO_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test_plugins")
endif()
