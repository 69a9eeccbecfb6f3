stelvo_module(NAME strategy_columns SOURCES strategy_columns.cpp
              LINKS common_table common_series platform_strategy)
