stelvo_module(NAME common_logging SOURCES logging.cpp LINKS spdlog::spdlog)
