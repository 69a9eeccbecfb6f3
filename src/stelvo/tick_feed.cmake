stelvo_module(NAME tick_feed SOURCES tick_feed.cpp feed_url.cpp
                      feed_client.cpp
              LINKS market_socket platform_settings common_async common_text fmt::fmt spdlog::spdlog
                    common_logging
              TEST_LINKS test_support)
