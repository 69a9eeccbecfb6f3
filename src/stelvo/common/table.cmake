stelvo_module(NAME common_table SOURCES table.cpp LINKS common_datetime common_numbers fmt::fmt)
