stelvo_module(NAME platform_telemetry SOURCES telemetry.cpp
              LINKS platform_backend_client session_keeper platform_console common_csv common_files
                    common_json common_numbers common_datetime fmt::fmt)
