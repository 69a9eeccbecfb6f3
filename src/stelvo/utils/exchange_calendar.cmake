stelvo_module(NAME exchange_calendar SOURCES exchange_calendar.cpp
              LINKS common_datetime date::date-tz)
