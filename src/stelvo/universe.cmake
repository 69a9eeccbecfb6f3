# dladdr (finding the module's own file) is part of the C library since glibc 2.34.
stelvo_module(NAME universe SOURCES universe.cpp
              LINKS common_json common_numbers common_text platform_errors fmt::fmt spdlog::spdlog
                    common_logging)
