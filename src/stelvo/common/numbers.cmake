stelvo_module(NAME common_numbers SOURCES numbers.cpp LINKS fmt::fmt)
