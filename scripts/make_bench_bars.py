#!/usr/bin/env python3
"""Writes a large CSV file of synthetic one-minute bars for timing the backtest road.

    scripts/make_bench_bars.py ROWS OUT.csv [SYMBOLS]

ROWS bars in all, spread evenly over SYMBOLS (default OGDC), in the layout of the shipped
sample (timestamp,symbol,open,high,low,close,volume; +05:00 times, 09:30 to 15:29 on
weekdays from 2020-01-01, each day's block of one symbol after the other's). A random walk
with a fixed seed, so a file of given arguments is the same on every run. The files are
large (about 66 bytes a bar): write them outside the repository.
"""
import datetime as dt
import random
import sys


def main() -> None:
    rows = int(sys.argv[1])
    out = sys.argv[2]
    symbols = sys.argv[3].split(",") if len(sys.argv) > 3 else ["OGDC"]
    per_symbol = rows // len(symbols)
    rng = random.Random(7)
    price = {s: 100.0 + 10 * i for i, s in enumerate(symbols)}
    done = {s: 0 for s in symbols}
    day = dt.date(2020, 1, 1)
    with open(out, "w", encoding="utf-8") as f:
        f.write("timestamp,symbol,open,high,low,close,volume\n")
        while any(done[s] < per_symbol for s in symbols):
            if day.weekday() < 5:
                for s in symbols:
                    p = price[s]
                    buf = []
                    for minute in range(360):
                        if done[s] >= per_symbol:
                            break
                        t = dt.datetime(day.year, day.month, day.day, 9, 30) + dt.timedelta(minutes=minute)
                        o = p
                        c = max(0.01, o * (1.0 + rng.gauss(0.0, 0.0006)))
                        h = max(o, c) * 1.0003
                        lo = min(o, c) * 0.9997
                        buf.append(f"{t:%Y-%m-%dT%H:%M:%S}+05:00,{s},{o:.2f},{h:.2f},{lo:.2f},{c:.2f},{rng.randrange(10, 9000, 10)}\n")
                        done[s] += 1
                        p = c
                    price[s] = p
                    f.write("".join(buf))
            day += dt.timedelta(days=1)


if __name__ == "__main__":
    main()
