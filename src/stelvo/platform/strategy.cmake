stelvo_module(NAME platform_strategy SOURCES frames.cpp strategy.cpp
              LINKS common_datetime common_json common_table fmt::fmt)
