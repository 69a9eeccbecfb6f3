stelvo_module(NAME platform_backtest_engine
              SOURCES backtest_engine.cpp backtest_config.cpp backtest_report.cpp
              LINKS finebar hold_baseline csv_bars sources candle_frame fees risk
                    platform_strategy platform_portfolio_service platform_errors
                    common_datetime common_files common_json common_numbers common_text
                    fmt::fmt spdlog::spdlog common_logging
                    client_bars
                    strategy_bridge
              TEST_LINKS momentum)
