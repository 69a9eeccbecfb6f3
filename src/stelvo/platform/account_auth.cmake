stelvo_module(NAME platform_account_auth SOURCES account_auth.cpp LINKS common_http fmt::fmt)
