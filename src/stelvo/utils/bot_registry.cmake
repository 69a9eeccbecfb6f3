stelvo_module(NAME bot_registry SOURCES bot_registry.cpp LINKS common_datetime common_sqlite
                  SQLiteCpp fmt::fmt)
