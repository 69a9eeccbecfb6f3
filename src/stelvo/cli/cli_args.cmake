stelvo_module(NAME cli_args SOURCES cli_args.cpp LINKS common_json fmt::fmt)
