stelvo_module(NAME cleanup SOURCES cleanup.cpp)
