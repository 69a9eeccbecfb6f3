stelvo_module(NAME common_csv SOURCES csv.cpp LINKS fmt::fmt)
