stelvo_module(NAME paper_ledger SOURCES paper_ledger.cpp
  LINKS common_json common_files common_numbers common_datetime platform_engine_utils
        platform_errors common_text OpenSSL::Crypto fmt::fmt)
