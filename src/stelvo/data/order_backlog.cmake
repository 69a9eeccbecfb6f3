stelvo_module(NAME order_backlog SOURCES order_backlog.cpp
              LINKS platform_broker_records common_datetime common_json common_sqlite
                    exchange_calendar calendar_service SQLiteCpp spdlog::spdlog fmt::fmt
                    common_logging
              TEST_LINKS broker_db bot_registry)
