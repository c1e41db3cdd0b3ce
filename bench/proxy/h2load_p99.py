#!/usr/bin/env python3
"""Prints the 99th percentile of request times, in milliseconds, from h2load's --log-file (one
row a request: start in microseconds since the epoch, status, microseconds until the answer
ended); h2load itself reports only their mean and spread. Failed streams (status -1) are left
out; "nan" when no request succeeded.

    h2load --log-file=requests.log ... && bench/proxy/h2load_p99.py requests.log
"""
import sys


def main():
    times = []
    with open(sys.argv[1]) as log:
        for row in log:
            fields = row.split("\t")
            if len(fields) >= 3 and fields[1] != "-1":
                times.append(int(fields[2]))
    if not times:
        print("nan")
        return
    times.sort()
    print(f"{times[min(len(times) - 1, int(len(times) * 0.99))] / 1000:.2f}")


if __name__ == "__main__":
    main()
