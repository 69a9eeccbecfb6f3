stelvo_module(NAME sources
              SOURCES sources.cpp candle_resample.cpp candle_db.cpp
              LINKS candle_frame common_datetime common_text platform_settings platform_errors
                    PkgConfig::PQXX fmt::fmt spdlog::spdlog)
