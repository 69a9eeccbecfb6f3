stelvo_module(NAME band_revert SOURCES band_revert.cpp
              LINKS strategy_columns common_series common_table platform_strategy)
