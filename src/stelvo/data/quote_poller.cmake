stelvo_module(NAME quote_poller SOURCES quote_poller.cpp
              LINKS platform_data_service common_async common_datetime common_json common_numbers
                    common_text fmt::fmt spdlog::spdlog Threads::Threads
                    common_logging)
