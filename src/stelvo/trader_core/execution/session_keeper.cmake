stelvo_module(NAME session_keeper SOURCES session_keeper.cpp
              LINKS common_datetime common_json common_files platform_console platform_errors fmt::fmt)
