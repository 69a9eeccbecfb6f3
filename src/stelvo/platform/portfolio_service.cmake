stelvo_module(NAME platform_portfolio_service
              SOURCES portfolio_service.cpp portfolio_book.cpp portfolio_fill.cpp portfolio_json.cpp
              LINKS common_datetime common_files common_json common_logging common_sqlite SQLiteCpp
                    fmt::fmt spdlog::spdlog)
