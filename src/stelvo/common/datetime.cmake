stelvo_module(NAME common_datetime SOURCES datetime.cpp LINKS date::date date::date-tz fmt::fmt)
