stelvo_module(NAME momentum SOURCES momentum.cpp
              LINKS strategy_columns common_series common_table platform_strategy)
