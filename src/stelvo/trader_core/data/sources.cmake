set(sources_common_files sources.cpp candle_resample.cpp)
set(sources_common_links candle_frame common_datetime common_redact common_text platform_settings
    platform_errors fmt::fmt spdlog::spdlog
    common_logging)
if(TARGET PkgConfig::PQXX)
  stelvo_module(NAME sources SOURCES ${sources_common_files} candle_db.cpp
                LINKS ${sources_common_links} PkgConfig::PQXX)
  target_compile_definitions(stelvo_sources PUBLIC STELVO_HAVE_PQXX=1)
else()
  stelvo_module(NAME sources SOURCES ${sources_common_files} candle_db_absent.cpp
                LINKS ${sources_common_links})
endif()

# The same source as a build without the client library has it, so that its tests run in
# every build.
if(STELVO_BUILD_TESTS)
  stelvo_module(NAME sources_without_client
                SOURCES ${sources_common_files} candle_db_absent.cpp
                LINKS ${sources_common_links})
endif()
