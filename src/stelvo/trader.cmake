stelvo_module(NAME trader SOURCES trader.cpp
              LINKS cycle_engine stream_feed feed_mode platform_account_auth platform_dashboard
                    platform_backtest_engine
                    strategy_bridge
                    platform_settings platform_errors platform_strategy platform_data_service
                    common_async common_files common_json
                    OpenSSL::Crypto spdlog::spdlog fmt::fmt
              TEST_LINKS platform_console)
