stelvo_module(NAME common_websocket SOURCES websocket.cpp
              LINKS common_async common_http common_numbers common_text Boost::headers Boost::system
                    OpenSSL::SSL OpenSSL::Crypto fmt::fmt)
