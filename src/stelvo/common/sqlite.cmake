stelvo_module(NAME common_sqlite SOURCES sqlite.cpp LINKS common_files SQLiteCpp fmt::fmt)
