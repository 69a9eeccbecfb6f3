stelvo_module(NAME samplebots SOURCES samplebots.cpp
              LINKS ta strategy_columns common_series common_table platform_strategy fmt::fmt)
