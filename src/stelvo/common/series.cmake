stelvo_module(NAME common_series SOURCES series.cpp bar_stats.cpp LINKS fmt::fmt)
# Square roots carry no errno here, so the passes over whole columns can use vector
# instructions; NaN still comes out for a missing or negative input.
target_compile_options(stelvo_common_series PRIVATE -fno-math-errno)
