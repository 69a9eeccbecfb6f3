stelvo_module(NAME response_cache SOURCES response_cache.cpp
              LINKS common_sqlite common_logging common_json common_datetime fmt::fmt spdlog::spdlog
                    common_text)
