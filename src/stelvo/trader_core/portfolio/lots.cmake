stelvo_module(NAME lots SOURCES lots.cpp LINKS common_datetime common_numbers Boost::headers fmt::fmt)
