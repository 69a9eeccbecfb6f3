stelvo_module(NAME bar_builder SOURCES bar_builder.cpp
              LINKS bar_records platform_strategy common_datetime fmt::fmt spdlog::spdlog
                    common_logging
                    common_text)
