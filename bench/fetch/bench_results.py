"""bench_results.py - reads the results file of the fetch benchmark scripts
(the lines bench_run in bench_servers.sh appends: client, seconds, then user
and system CPU seconds and the peak resident set in KB).

read(path) gives three dictionaries by client: the seconds, the CPU seconds
(user + system) and the peak resident set in bytes of every run.
median(values, places) is the median as the scripts print it, rounded to
places decimals, so that a printed ratio is the ratio of printed figures.
"""
import statistics


def read(path):
    secs, cpu, rss = {}, {}, {}
    for line in open(path):
        name, s, fields = line.rstrip('\n').split('\t')
        user, system, kb = fields.split()
        secs.setdefault(name, []).append(float(s))
        cpu.setdefault(name, []).append(float(user) + float(system))
        rss.setdefault(name, []).append(int(kb) * 1024)
    return secs, cpu, rss


def median(values, places):
    return round(statistics.median(values), places)
