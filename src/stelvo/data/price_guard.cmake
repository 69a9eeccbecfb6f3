stelvo_module(NAME price_guard SOURCES price_guard.cpp exchange_day.cpp
              LINKS exchange_calendar common_datetime common_numbers common_text date::date-tz fmt::fmt)
