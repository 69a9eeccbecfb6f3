stelvo_module(NAME indicators SOURCES indicators.cpp LINKS common_table common_series fmt::fmt)
