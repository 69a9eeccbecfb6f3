stelvo_module(NAME common_files SOURCES files.cpp LINKS common_text fmt::fmt)
