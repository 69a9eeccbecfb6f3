stelvo_module(NAME cycle_engine
  SOURCES engine_config.cpp portfolio_sync_session.cpp
  LINKS common_json common_datetime common_http platform_errors fmt::fmt)
