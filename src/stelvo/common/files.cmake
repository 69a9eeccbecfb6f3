stelvo_module(NAME common_files SOURCES files.cpp LINKS fmt::fmt)
