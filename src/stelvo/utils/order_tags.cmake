stelvo_module(NAME order_tags SOURCES order_tags.cpp LINKS common_datetime Boost::headers fmt::fmt)
