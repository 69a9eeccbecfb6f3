stelvo_module(NAME bar_records LINKS common_datetime)
