stelvo_module(NAME ta SOURCES ta.cpp LINKS common_series)
