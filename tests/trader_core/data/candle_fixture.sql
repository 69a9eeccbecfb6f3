-- The candle database of the tests and benchmarks, loaded by scripts/start-postgres.sh
-- into a fresh cluster whose default time zone is UTC. The candle source only reads;
-- the role `stelvo` gets SELECT and nothing else.
--
-- Times of candles are written with the exchange's offset (+05), as the exchange trades.
-- What the rows cover, and which tests lean on them:
--   OGDC 2025-10-20   seven minutes chosen so every interval buckets them differently
--   OGDC 2025-10-21, 2025-10-24          the rest of the first covered week
--   OGDC 2025-11-28, 2025-12-01          a month end: 1 December must open December's bar
--   OGDC 2025-12-31, 2026-01-01 03:00    a year end: the 03:00 minute is still
--                                        31 December in UTC
--   OGDC 2026-06-21 .. 2026-06-30        around the known data gap (22 to 29 June 2026);
--                                        the rows inside it stand for a faulty back-fill
--   PPL 2025-10-20                       a second symbol for the symbol order
--   historical OGDC 2024-12-31 .. 2025-10-19, one null volume, and a decoy row on
--   2025-10-20 that the daily path must never read; HBL has stored days only
--   BENCH  every trading minute of November 2025 and ten years of stored days

CREATE TABLE public.candles_1m (
  ts     timestamptz NOT NULL,
  symbol text NOT NULL,
  open   double precision,
  high   double precision,
  low    double precision,
  close  double precision,
  volume bigint,
  PRIMARY KEY (symbol, ts)
);

CREATE TABLE public.historical_ohlcv (
  symbol text NOT NULL,
  date   date NOT NULL,
  open   numeric(14, 4),
  high   numeric(14, 4),
  low    numeric(14, 4),
  close  numeric(14, 4),
  volume bigint,
  PRIMARY KEY (symbol, date)
);

INSERT INTO public.candles_1m (ts, symbol, open, high, low, close, volume) VALUES
  ('2025-10-20 09:30:00+05', 'OGDC', 100.0, 101.0,  99.5, 100.5, 1000),
  ('2025-10-20 09:31:00+05', 'OGDC', 100.5, 102.0, 100.0, 101.5,  500),
  ('2025-10-20 10:44:00+05', 'OGDC', 101.0, 101.2, 100.8, 101.1,  300),
  ('2025-10-20 10:59:00+05', 'OGDC', 101.1, 101.3, 100.9, 101.2,  200),
  ('2025-10-20 11:00:00+05', 'OGDC', 101.2, 101.4, 101.0, 101.3,  100),
  ('2025-10-20 12:15:00+05', 'OGDC', 102.0, 103.0, 101.5, 102.5,   50),
  ('2025-10-20 15:29:00+05', 'OGDC', 103.0, 103.5, 102.5, 103.2,  700),
  ('2025-10-21 09:30:00+05', 'OGDC', 104.0, 105.0, 103.0, 104.5,  400),
  ('2025-10-24 09:30:00+05', 'OGDC', 105.0, 106.0, 104.0, 105.5,  600),
  ('2025-11-28 09:30:00+05', 'OGDC', 110.0, 111.0, 109.0, 110.5,  800),
  ('2025-12-01 09:30:00+05', 'OGDC', 112.0, 113.0, 111.0, 112.5,  900),
  ('2025-12-31 15:00:00+05', 'OGDC', 120.0, 121.0, 119.0, 120.5, 1100),
  ('2026-01-01 03:00:00+05', 'OGDC', 121.0, 122.0, 120.0, 121.5, 1200),
  ('2026-06-21 10:00:00+05', 'OGDC', 130.0, 131.0, 129.0, 130.5,   10),
  ('2026-06-22 09:30:00+05', 'OGDC', 131.0, 132.0, 130.0, 131.5,   11),
  ('2026-06-25 09:30:00+05', 'OGDC', 132.0, 133.0, 131.0, 132.5,   12),
  ('2026-06-29 23:59:00+05', 'OGDC', 133.0, 134.0, 132.0, 133.5,   13),
  ('2026-06-30 00:00:00+05', 'OGDC', 134.0, 135.0, 133.0, 134.5,   14),
  ('2026-06-30 09:30:00+05', 'OGDC', 135.0, 136.0, 134.0, 135.5,   15),
  ('2025-10-20 09:30:00+05', 'PPL',   50.0,  51.0,  49.0,  50.5,  100),
  ('2025-10-20 09:45:00+05', 'PPL',   50.5,  52.0,  50.0,  51.5,  200);

INSERT INTO public.historical_ohlcv (symbol, date, open, high, low, close, volume) VALUES
  ('OGDC', '2024-12-31',  80.0,  81.0,  79.0,  80.5, 5000),
  ('OGDC', '2025-01-02',  81.0,  82.0,  80.0,  81.5, 5100),
  ('OGDC', '2025-09-30',  90.0,  91.0,  89.0,  90.5, 6000),
  ('OGDC', '2025-10-01',  91.0,  92.0,  90.0,  91.5, 6100),
  ('OGDC', '2025-10-13',  92.0,  93.0,  91.0,  92.5,  100),
  ('OGDC', '2025-10-14',  93.0,  94.0,  92.0,  93.5,  200),
  ('OGDC', '2025-10-15',  94.0,  95.0,  93.0,  94.5, NULL),
  ('OGDC', '2025-10-16',  95.0,  96.0,  94.0,  95.5,  400),
  ('OGDC', '2025-10-17',  96.0,  97.0,  95.0,  96.5,  500),
  ('OGDC', '2025-10-19',  97.0,  98.0,  96.0,  97.5,  600),
  ('OGDC', '2025-10-20', 999.0, 999.0, 999.0, 999.0,  999),
  ('HBL',  '2025-10-17', 150.25, 151.0, 149.75, 150.5, 7000);

-- BENCH: one candle for every minute 09:30 to 15:29 of every weekday of November 2025.
INSERT INTO public.candles_1m (ts, symbol, open, high, low, close, volume)
SELECT m, 'BENCH', 100 + i % 50, 101 + i % 50, 99 + i % 50, 100.5 + i % 50, 100 + i % 900
FROM (
  SELECT m, row_number() OVER (ORDER BY m) AS i
  FROM generate_series(timestamptz '2025-11-01 00:00:00+05',
                       timestamptz '2025-11-30 23:59:00+05', interval '1 minute') AS m
  WHERE extract(isodow FROM m AT TIME ZONE 'Asia/Karachi') < 6
    AND (m AT TIME ZONE 'Asia/Karachi')::time >= time '09:30'
    AND (m AT TIME ZONE 'Asia/Karachi')::time < time '15:30'
) AS minutes;

-- BENCH: ten years of stored weekdays before the 1-minute coverage.
INSERT INTO public.historical_ohlcv (symbol, date, open, high, low, close, volume)
SELECT 'BENCH', d::date, 50 + i % 40, 51 + i % 40, 49 + i % 40, 50.5 + i % 40, 1000 + i % 5000
FROM (
  SELECT d, row_number() OVER (ORDER BY d) AS i
  FROM generate_series(date '2015-10-19', date '2025-10-17', interval '1 day') AS d
  WHERE extract(isodow FROM d) < 6
) AS days;

GRANT USAGE ON SCHEMA public TO stelvo;
GRANT SELECT ON public.candles_1m, public.historical_ohlcv TO stelvo;
ANALYZE public.candles_1m;
ANALYZE public.historical_ohlcv;
