stelvo_module(NAME fees SOURCES fees.cpp)
