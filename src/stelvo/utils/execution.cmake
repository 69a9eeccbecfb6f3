stelvo_module(NAME execution SOURCES execution.cpp LINKS currency common_json platform_errors fmt::fmt)
