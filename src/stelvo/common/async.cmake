stelvo_module(NAME common_async SOURCES async.cpp
              LINKS common_datetime common_numbers Boost::headers Boost::system Threads::Threads
                    fmt::fmt spdlog::spdlog
                    common_logging)
