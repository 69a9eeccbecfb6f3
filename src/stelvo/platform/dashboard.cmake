stelvo_module(NAME platform_dashboard SOURCES dashboard.cpp LINKS common_json)
