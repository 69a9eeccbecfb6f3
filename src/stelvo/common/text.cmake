stelvo_module(NAME common_text SOURCES text.cpp)
