stelvo_module(NAME calendar_service SOURCES calendar_service.cpp
              LINKS exchange_calendar common_http common_json common_datetime platform_settings
                    spdlog::spdlog fmt::fmt
                    common_logging common_redact)
