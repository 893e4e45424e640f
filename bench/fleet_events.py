#!/usr/bin/python3
"""A fleet's watchdog events in the journal's export format, for systemd-journal-remote to write
into journal files: EVENTS heartbeat-timeout, crash and service-not-found events (8:1:1 on each
printer) from PRINTERS printers, an hour apart on each, in 50 hang and 7 crash signatures, each
with three threads of eight frames (about 1 KiB) as the watchdog writes them; each names the build of
the service it ran (nine printers in ten on version 1.0-1, the rest on 2.0-1) and the cycles
since the last restart (3600, an hour).
Usage: fleet_events.py EVENTS PRINTERS HANG_ID CRASH_ID DEATH_ID (the events' MESSAGE_IDs, as
CMakeLists.txt sets them)."""
import sys

from export_format import THREADS, field


def main():
    events, printers = int(sys.argv[1]), int(sys.argv[2])
    hang_id, crash_id, death_id = sys.argv[3:6]
    out = sys.stdout.buffer
    start = 1796115600 * 1000000
    builds = [("1a" * 20, "1.0-1"), ("2b" * 20, "2.0-1")]
    for n in range(events):
        printer = n % printers
        round_ = n // printers
        realtime = start + round_ * 3600 * 1000000 + printer * 1000
        fields = [
            field("__REALTIME_TIMESTAMP", str(realtime)),
            field("__MONOTONIC_TIMESTAMP", str(round_ * 3600 * 1000000 + 5000000)),
            field("_BOOT_ID", "%032x" % (printer + 1)),
            field("_MACHINE_ID", "%032x" % (printer + 0x10000000)),
            field("_HOSTNAME", "printer-%d" % printer),
            field("PRIORITY", "4"),
            field("WATCHDOG_CYCLE", "3600"),
            field("WATCHDOG_SERVICE_BUILD_ID", builds[printer % 10 == 9][0]),
            field("WATCHDOG_SERVICE_VERSION", builds[printer % 10 == 9][1]),
        ]
        kind = (round_ + printer) % 10
        if kind < 8:
            signature = "%016x" % (0xa000 + printer % 50)
            fields += [field("MESSAGE_ID", hang_id), field("MESSAGE", "heartbeat timeout!"),
                       field("WATCHDOG_HANG_SIGNATURE", signature),
                       field("WATCHDOG_HANG_WHERE", "korvelW618Service Function%d()" % (printer % 50)),
                       field("WATCHDOG_HANG_THREADS", THREADS)]
        elif kind == 8:
            fields += [field("MESSAGE_ID", crash_id), field("MESSAGE", "crash captured"),
                       field("WATCHDOG_CRASH_SIGNATURE", "%016x" % (0xc000 + printer % 7)),
                       field("WATCHDOG_CRASH_WHERE", "SIGSEGV in korvelW618Service ParsePrinterStatus()"),
                       field("WATCHDOG_CRASH_THREADS", THREADS)]
        else:
            fields += [field("MESSAGE_ID", death_id), field("MESSAGE", "service not found!"),
                       field("WATCHDOG_DEATH", "exit status 3")]
        out.write(b"".join(fields) + b"\n")


main()
