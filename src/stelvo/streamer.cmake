stelvo_module(NAME streamer SOURCES streamer.cpp
              LINKS tick_feed market_socket common_async fmt::fmt spdlog::spdlog
                    common_logging
              TEST_LINKS test_support)
