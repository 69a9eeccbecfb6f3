stelvo_module(NAME strategy_bridge SOURCES strategy_bridge.cpp
              LINKS platform_strategy platform_portfolio_service platform_console common_text
                    common_table common_json fmt::fmt)
