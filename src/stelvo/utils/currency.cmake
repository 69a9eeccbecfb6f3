stelvo_module(NAME currency SOURCES currency.cpp LINKS common_numbers)
