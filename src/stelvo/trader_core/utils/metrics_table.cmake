stelvo_module(NAME metrics_table SOURCES metrics_table.cpp
              LINKS common_csv common_datetime common_files common_json common_numbers platform_errors fmt::fmt)
