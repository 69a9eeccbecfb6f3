stelvo_module(NAME market_socket SOURCES market_socket.cpp
              LINKS stream_feed brindle_service quote_spread platform_engine_utils platform_settings
                    platform_errors common_websocket common_async common_json common_text
                    common_http common_datetime fmt::fmt spdlog::spdlog
              TEST_LINKS test_support)
