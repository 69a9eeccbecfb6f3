stelvo_module(NAME platform_portfolio_service SOURCES portfolio_service.cpp
              LINKS common_datetime common_json common_sqlite SQLiteCpp fmt::fmt)
