stelvo_module(NAME bot_settings SOURCES bot_settings.cpp
              LINKS common_files platform_settings fmt::fmt
              TEST_LINKS feed_mode)
