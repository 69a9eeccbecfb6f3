stelvo_module(NAME socket_quotes SOURCES socket_quotes.cpp
              LINKS toolkit_service market_socket stream_feed common_async common_text common_json
                    common_datetime fmt::fmt spdlog::spdlog Threads::Threads
                    common_logging
              TEST_LINKS test_support)
