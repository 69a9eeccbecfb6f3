stelvo_module(NAME platform_data_service SOURCES data_service.cpp
              LINKS platform_strategy bar_records common_async common_json)
