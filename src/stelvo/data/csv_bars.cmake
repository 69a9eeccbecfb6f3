stelvo_module(NAME csv_bars SOURCES csv_bars.cpp csv_bars_read.cpp csv_bars_times.cpp csv_series.cpp
              LINKS common_datetime common_json common_numbers common_text platform_errors
                    fmt::fmt spdlog::spdlog
                    common_logging)
