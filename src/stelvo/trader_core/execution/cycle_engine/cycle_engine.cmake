stelvo_module(NAME cycle_engine
  SOURCES engine_config.cpp portfolio_sync_session.cpp time_format.cpp engine_construction.cpp
          engine_bookkeeping.cpp engine_lifecycle.cpp engine_schedule.cpp
          engine_cycle.cpp engine_signals.cpp engine_local_time.cpp
          engine_publish.cpp engine_reports.cpp report_format.cpp portfolio_update_sender.cpp
          engine_history.cpp engine_revaluation.cpp engine_account_listener.cpp engine_replay.cpp
          failure_lines.cpp account_reset_rule.cpp backend_log_posts.cpp engine_book_startup.cpp
          order_execution.cpp signal_fill.cpp strategy_run.cpp portfolio_sync.cpp engine_prices.cpp
          engine_trade_log.cpp trade_log_index.cpp
  LINKS feed_mode stream_feed price_guard exchange_calendar calendar_service clock_tools paper_ledger
        quote_spread signal_store session_keeper metrics_table
        platform_settings platform_errors platform_console platform_engine_utils
        platform_trade_logger platform_telemetry platform_backend_client
        platform_portfolio_service platform_portfolio_metrics platform_strategy
        platform_data_service bar_records
        market_stream market_socket common_websocket common_text
        common_async common_datetime common_files common_http common_json common_numbers common_redact
        date::date-tz spdlog::spdlog fmt::fmt
        common_logging
  TEST_LINKS history_loader
  TEST_LINKS momentum
  TEST_LINKS brindle_service
  TEST_LINKS strategy_bridge)
