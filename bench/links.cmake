# Modules each benchmark program links, by short module name.
set(STELVO_BENCH_LINKS_exchange_calendar_bench exchange_calendar common_datetime)
