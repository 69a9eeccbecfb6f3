stelvo_module(NAME candle_frame SOURCES candle_frame.cpp LINKS fmt::fmt)
