stelvo_module(NAME clock_tools SOURCES clock_tools.cpp
              LINKS calendar_service platform_settings common_datetime date::date-tz spdlog::spdlog
                    fmt::fmt
                    common_logging)
