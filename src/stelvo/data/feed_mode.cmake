stelvo_module(NAME feed_mode SOURCES feed_mode.cpp LINKS fmt::fmt)
