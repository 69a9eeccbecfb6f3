stelvo_module(NAME market_socket SOURCES market_socket.cpp
                      market_socket_stream.cpp
              LINKS market_stream
                    stream_feed brindle_service quote_spread platform_engine_utils platform_settings
                    platform_errors common_websocket common_async common_json common_text
                    common_http common_redact common_datetime fmt::fmt spdlog::spdlog
                    common_logging
              TEST_LINKS test_support)
# The demonstration program: a client of the settings' backend, printing ticks for a minute.
add_executable(market_socket_demo "${CMAKE_CURRENT_LIST_DIR}/market_socket_demo.cpp")
target_link_libraries(market_socket_demo PRIVATE stelvo_market_socket fmt::fmt)
if(TARGET market_socket_test)
  add_dependencies(market_socket_test market_socket_demo)
  target_compile_definitions(market_socket_test PRIVATE
                             STELVO_MARKET_SOCKET_DEMO="$<TARGET_FILE:market_socket_demo>")
endif()
