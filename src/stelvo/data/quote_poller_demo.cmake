stelvo_module(NAME quote_poller_demo SOURCES quote_poller_demo.cpp
              LINKS quote_poller common_async common_numbers fmt::fmt)
