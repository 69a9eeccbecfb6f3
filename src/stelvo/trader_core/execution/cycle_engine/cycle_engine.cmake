stelvo_module(NAME cycle_engine
  SOURCES engine_config.cpp
  LINKS common_json common_datetime platform_errors fmt::fmt)
