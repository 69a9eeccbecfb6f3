stelvo_module(NAME platform_backend_client SOURCES backend_client.cpp
              LINKS platform_trade_logger common_http common_redact common_json common_datetime fmt::fmt)
