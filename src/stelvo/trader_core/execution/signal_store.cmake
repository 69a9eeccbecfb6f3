stelvo_module(NAME signal_store SOURCES signal_store.cpp
              LINKS common_datetime common_files common_sqlite platform_console SQLiteCpp fmt::fmt)
