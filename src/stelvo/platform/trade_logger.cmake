stelvo_module(NAME platform_trade_logger SOURCES trade_logger.cpp
              LINKS common_datetime common_json common_files fmt::fmt spdlog::spdlog
                    common_logging)
