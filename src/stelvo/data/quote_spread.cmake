stelvo_module(NAME quote_spread SOURCES quote_spread.cpp LINKS common_json common_numbers platform_errors fmt::fmt)
