stelvo_module(NAME platform_toolkit_library SOURCES toolkit_library.cpp
              LINKS platform_settings common_json fmt::fmt spdlog::spdlog
                    common_logging)
target_link_libraries(stelvo_platform_toolkit_library PUBLIC ${CMAKE_DL_LIBS})
