stelvo_module(NAME platform_console SOURCES console.cpp)
