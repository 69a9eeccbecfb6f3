stelvo_module(NAME platform_trading_client SOURCES trading_client.cpp
              LINKS platform_backend_client platform_settings common_http common_redact common_json fmt::fmt)
