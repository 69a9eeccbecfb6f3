# Modules each benchmark program links, by short module name.
set(STELVO_BENCH_LINKS_lots_bench lots)
set(STELVO_BENCH_LINKS_risk_bench risk)
set(STELVO_BENCH_LINKS_exchange_calendar_bench exchange_calendar common_datetime)
set(STELVO_BENCH_LINKS_stores_bench broker_db order_backlog)
set(STELVO_BENCH_LINKS_response_cache_bench response_cache)
