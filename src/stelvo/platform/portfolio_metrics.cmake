stelvo_module(NAME platform_portfolio_metrics SOURCES portfolio_metrics.cpp
              LINKS platform_portfolio_service risk common_numbers common_json fmt::fmt)
