#!/usr/bin/python3
"""A fleet as its watchdogs write most of what it sends, in the journal's export format: PRINTERS
printers each writing an hourly restart an hour (3600 cycles), RESTARTS of them in all, and among
them FAILURES heartbeat timeouts, crashes and deaths (8:1:1) in 50 hang and 7 crash signatures,
each with three threads of eight frames (about 1 KiB) as the watchdog writes them. Nine printers
in ten run version 1.0-1, the rest 2.0-1. The entries go to FILES export files in DIR, written in
the order the fleet sent them: "host" puts each printer's in a file of its own (as a collector
split by host holds them), "time" cuts the fleet's stream into FILES files one after another (as
a collector's archived files hold them); SKIP leaves each printer's first SKIP rounds out (for
entries that arrive later, written with FIRST as the first round).
Usage: fleet_hours.py PRINTERS RESTARTS FAILURES host|time FILES DIR HOURLY_ID HANG_ID CRASH_ID DEATH_ID [FIRST]"""
import os
import sys

from export_format import THREADS, field


def main():
    printers, restarts, failures = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    split, files, out_dir = sys.argv[4], int(sys.argv[5]), sys.argv[6]
    hourly_id, hang_id, crash_id, death_id = sys.argv[7:11]
    first = int(sys.argv[11]) if len(sys.argv) > 11 else 0
    rounds = restarts // printers
    every = max(1, restarts // max(1, failures))
    start = 1796115600 * 1000000
    builds = [("1a" * 20, "1.0-1"), ("2b" * 20, "2.0-1")]
    outs = [open(os.path.join(out_dir, "%04d.export" % i), "wb") for i in range(files)]
    per_file = max(1, (rounds * printers + files - 1) // files)
    for round_ in range(first, first + rounds):
        for printer in range(printers):
            n = round_ * printers + printer
            build = builds[printer % 10 == 9]
            fields = [
                field("__REALTIME_TIMESTAMP", str(start + round_ * 3600 * 1000000 + printer * 1000)),
                field("__MONOTONIC_TIMESTAMP", str(round_ * 3600 * 1000000 + 5000000)),
                field("_BOOT_ID", "%032x" % (printer + 1)),
                field("_MACHINE_ID", "%032x" % (printer + 0x10000000)),
                field("_HOSTNAME", "printer-%d" % printer),
                field("PRIORITY", "5"),
                field("WATCHDOG_CYCLE", "3600"),
                field("WATCHDOG_SERVICE_BUILD_ID", build[0]),
                field("WATCHDOG_SERVICE_VERSION", build[1]),
            ]
            # Failures spread over the printers and rounds as a hash of the entry's number spreads them.
            spread = (n * 2654435761) & 0xFFFFFFFF
            kind = (spread // every) % 10 if spread % every == 0 else -1
            if kind < 0:
                fields += [field("MESSAGE_ID", hourly_id), field("MESSAGE", "restarting the service, as every hour")]
            elif kind < 8:
                fields += [field("MESSAGE_ID", hang_id), field("MESSAGE", "heartbeat timeout!"),
                           field("WATCHDOG_HANG_SIGNATURE", "%016x" % (0xa000 + spread // every % 50)),
                           field("WATCHDOG_HANG_WHERE", "korvelW618Service Function%d()" % (spread // every % 50)),
                           field("WATCHDOG_HANG_THREADS", THREADS)]
            elif kind == 8:
                fields += [field("MESSAGE_ID", crash_id), field("MESSAGE", "crash captured"),
                           field("WATCHDOG_CRASH_SIGNATURE", "%016x" % (0xc000 + spread // every % 7)),
                           field("WATCHDOG_CRASH_WHERE", "SIGSEGV in korvelW618Service ParsePrinterStatus()"),
                           field("WATCHDOG_CRASH_THREADS", THREADS)]
            else:
                fields += [field("MESSAGE_ID", death_id), field("MESSAGE", "service not found!"),
                           field("WATCHDOG_DEATH", "exit status 3")]
            index = printer % files if split == "host" else min(files - 1, (n - first * printers) // per_file)
            outs[index].write(b"".join(fields) + b"\n")
    for out in outs:
        out.close()


main()
