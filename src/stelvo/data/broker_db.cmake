stelvo_module(NAME broker_db SOURCES broker_db.cpp LINKS platform_broker_records common_datetime
                  common_sqlite currency SQLiteCpp fmt::fmt
                  common_text)
