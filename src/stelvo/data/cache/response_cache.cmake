stelvo_module(NAME response_cache SOURCES response_cache.cpp
              LINKS common_sqlite common_json common_datetime fmt::fmt
                    common_text)
