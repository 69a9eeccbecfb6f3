stelvo_module(NAME risk SOURCES risk.cpp LINKS common_numbers common_json fmt::fmt)
