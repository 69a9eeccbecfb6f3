stelvo_module(NAME common_sqlite SOURCES sqlite.cpp LINKS SQLiteCpp fmt::fmt)
