stelvo_module(
    NAME platform_broker_records SOURCES broker_records.cpp LINKS common_datetime fmt::fmt)
