stelvo_module(NAME market_stream LINKS common_async)
