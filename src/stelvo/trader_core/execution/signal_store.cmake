stelvo_module(NAME signal_store SOURCES signal_store.cpp
              LINKS common_datetime common_files platform_console SQLiteCpp fmt::fmt)
