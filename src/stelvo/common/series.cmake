stelvo_module(NAME common_series SOURCES series.cpp bar_stats.cpp LINKS fmt::fmt)
# Square roots set no errno and comparisons raise no floating-point traps here (nothing in
# the system reads either), so the passes over whole columns can use vector instructions.
# NaN still comes out for a missing or negative input, and comparisons with NaN stay false.
target_compile_options(stelvo_common_series PRIVATE -fno-math-errno -fno-trapping-math)
