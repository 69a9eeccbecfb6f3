stelvo_module(NAME finebar SOURCES finebar.cpp finebar_resolve.cpp
              LINKS candle_frame sources common_datetime platform_console platform_errors fmt::fmt)
