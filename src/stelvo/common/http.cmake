stelvo_module(NAME common_http SOURCES http.cpp LINKS CURL::libcurl fmt::fmt
              common_text)
