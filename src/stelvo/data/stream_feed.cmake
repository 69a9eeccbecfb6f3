stelvo_module(NAME stream_feed SOURCES stream_feed.cpp stream_feed_text.cpp stream_shard.cpp stream_values.cpp
              LINKS feed_mode bar_builder price_guard quote_spread exchange_calendar platform_data_service
                    platform_settings platform_errors common_websocket common_async common_json
                    common_numbers common_http common_redact simdjson::simdjson fmt::fmt spdlog::spdlog
                    common_logging
                    common_text)
