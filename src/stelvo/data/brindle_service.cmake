stelvo_module(NAME brindle_service
              SOURCES brindle_service.cpp brindle_request.cpp brindle_klines.cpp brindle_quote.cpp
                      brindle_company.cpp brindle_market.cpp brindle_detail.cpp
              LINKS response_cache quote_spread platform_data_service platform_errors common_http
                    common_json common_datetime common_numbers spdlog::spdlog fmt::fmt Threads::Threads
                    common_logging
                    common_text common_redact
              TEST_LINKS common_http)
