#!/usr/bin/env python3
"""Writes data/sample/psx_sample_1m.csv: synthetic one-minute PSX-like bars for a few symbols.

A random walk with a fixed seed, so the file is the same on every run. Trading days are the
weekdays from 2026-06-15 to 2026-07-10, 09:30 to 15:29 exchange time (+05:00); the days of the
known 1-minute data gap (2026-06-22 to 2026-06-29) have no rows, as in the candle database.
"""
import datetime as dt
import pathlib
import random

SYMBOLS = {"OGDC": 182.0, "HBL": 141.5, "LUCK": 905.0}
FIRST, LAST = dt.date(2026, 6, 15), dt.date(2026, 7, 10)
GAP = (dt.date(2026, 6, 22), dt.date(2026, 6, 29))
OUT = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample" / "psx_sample_1m.csv"


def main() -> None:
    rng = random.Random(20260615)
    lines = ["timestamp,symbol,open,high,low,close,volume"]
    price = dict(SYMBOLS)
    day = FIRST
    while day <= LAST:
        if day.weekday() < 5 and not (GAP[0] <= day <= GAP[1]):
            for symbol in SYMBOLS:
                # A slow drift per day and symbol, so trends exist for a crossing rule to follow.
                drift = rng.gauss(0.0, 0.00003)
                p = price[symbol]
                for minute in range(360):
                    t = dt.datetime(day.year, day.month, day.day, 9, 30) + dt.timedelta(minutes=minute)
                    o = p
                    c = max(0.01, o * (1.0 + drift + rng.gauss(0.0, 0.0006)))
                    h = max(o, c) * (1.0 + abs(rng.gauss(0.0, 0.0003)))
                    lo = min(o, c) * (1.0 - abs(rng.gauss(0.0, 0.0003)))
                    v = int(rng.lognormvariate(8.0, 0.8)) // 10 * 10
                    lines.append(f"{t:%Y-%m-%dT%H:%M:%S}+05:00,{symbol},{o:.2f},{h:.2f},{lo:.2f},{c:.2f},{v}")
                    p = c
                price[symbol] = p
        day += dt.timedelta(days=1)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
