stelvo_module(NAME intraday SOURCES intraday.cpp
              LINKS strategy_columns common_series common_table common_datetime platform_strategy fmt::fmt)
