stelvo_module(NAME platform_settings SOURCES settings.cpp LINKS fmt::fmt)
