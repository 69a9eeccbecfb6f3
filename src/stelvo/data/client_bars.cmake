stelvo_module(NAME client_bars SOURCES client_bars.cpp
              LINKS platform_trading_client platform_data_service platform_settings
                    common_datetime common_json common_redact common_text fmt::fmt)
