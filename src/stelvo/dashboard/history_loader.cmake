stelvo_module(NAME history_loader SOURCES history_loader.cpp
              LINKS common_csv common_datetime common_files common_json common_redact fmt::fmt)
