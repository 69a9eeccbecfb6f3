stelvo_module(NAME common_json SOURCES json.cpp LINKS common_numbers nlohmann_json::nlohmann_json fmt::fmt
              common_text)
