stelvo_module(NAME hold_baseline SOURCES hold_baseline.cpp
              LINKS candle_frame fees risk common_datetime common_json common_numbers fmt::fmt
                    common_text)
