stelvo_module(NAME common_redact SOURCES redact.cpp LINKS common_text common_json)
