stelvo_module(NAME toolkit_service SOURCES toolkit_service.cpp toolkit_service_market.cpp
              LINKS response_cache platform_toolkit_library platform_data_service platform_errors
                    common_http common_text common_json common_datetime fmt::fmt spdlog::spdlog
                    common_logging)
if(TARGET toolkit_service_test)
  target_compile_definitions(toolkit_service_test PRIVATE
      STELVO_TOOLKIT_FIXTURE="$<TARGET_FILE:stelvo_toolkit_fixture>")
  add_dependencies(toolkit_service_test stelvo_toolkit_fixture)
endif()
