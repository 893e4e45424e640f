#!/bin/sh
# The collector's table at a fleet's scale: for each count of events (default 100000 and
# 1000000; 10000000 takes about 15 minutes and 6 GB of disk to make) from 100,000 printers, a
# journal written by systemd-journal-remote (split mode none) in build-bench-collector/, then
# korvelW618Failures over it (the text table, with its failures by build; the JSON document; the
# page) beside journalctl printing one field of the same entries, and beside BASELINE, another
# build of korvelW618Failures where it is given (an earlier release's, for its text table): wall
# time and peak resident memory of each (file pages of the journal's mappings included). Then
# the table's own memory a machine (bench/TableMemory.cpp: the heap it takes for 200,000 and
# 1,000,000 machines with the longest host names it keeps, three rows each).
# Then a collector's many files (bench/fleet_hours.py): 400 printers' hourly restarts, read on 2 and
# 8 cores and refreshed from the table's cache. Prints figures; passes or fails nothing. Usage: [BASELINE=FILE] sh scripts/bench-collector.sh [EVENTS...]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh g++ cmake make qtbase5-dev libsystemd-dev libboost-dev systemd systemd-journal-remote python3 time \
    libbenchmark-dev
work=$PWD/build-bench-collector
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWATCHDOG_BENCH=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target failures table_memory >/dev/null
table=$work/build/korvelW618Failures
id() { sed -n "s/^set(WATCHDOG_EVENT_$1 \"\\([0-9a-f]*\\)\")\$/\\1/p" CMakeLists.txt; }
hang=$(id HEARTBEAT_TIMEOUT)
crash=$(id CRASH)
death=$(id SERVICE_NOT_FOUND)
remote=/lib/systemd/systemd-journal-remote
[ -x "$remote" ] || remote=/usr/lib/systemd/systemd-journal-remote

# measure NAME COMMAND...: "NAME seconds peak-KiB", the command's output thrown away.
measure() {
    name=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    printf '%-40s %8s s %9s KiB\n' "$name" "$(cut -d' ' -f1 "$work/time")" "$(cut -d' ' -f2 "$work/time")"
}

echo "$(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME"), systemd $(journalctl --version | sed -n '1s/[^0-9]*\([0-9]*\).*/\1/p')"
[ $# -gt 0 ] || set -- 100000 1000000
for events in "$@"; do
    dir=$work/journal-$events
    if [ ! -e "$dir/.complete" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        python3 bench/fleet_events.py "$events" 100000 "$hang" "$crash" "$death" |
            "$remote" --output="$dir/fleet.journal" --split-mode=none - 2>/dev/null
        touch "$dir/.complete"
    fi
    echo "$events events, 100000 printers, $(du -sh "$dir" | cut -f1) of journal:"
    # Twice each, the first to bring the files into the page cache.
    for run in warm measured; do
        measure "  journalctl, one field ($run)" journalctl -D "$dir" -q --all -o cat \
            --output-fields=WATCHDOG_HANG_SIGNATURE MESSAGE_ID="$hang" MESSAGE_ID="$crash" MESSAGE_ID="$death"
        [ -z "${BASELINE:-}" ] || measure "  baseline, $(basename "$BASELINE") ($run)" "$BASELINE" -D "$dir"
        measure "  korvelW618Failures ($run)" "$table" -D "$dir" --no-cache
    done
    measure "  korvelW618Failures --json" "$table" -D "$dir" --json --no-cache
    measure "  korvelW618Failures --html" "$table" -D "$dir" --html "$work/page-$events.html" --no-cache
    echo "  the page: $(du -k "$work/page-$events.html" | cut -f1) KiB"
    # As root, Chromium runs only without its sandbox; its complaints about a missing D-Bus are dropped.
    ! command -v chromium >/dev/null ||
        measure "  the page opened by headless Chromium" sh -c 'exec chromium "$@" 2>/dev/null' sh --headless \
            --no-sandbox --disable-gpu --user-data-dir="$work/chromium" --screenshot="$work/page-$events.png" \
            "file://$work/page-$events.html"
done
# A collector's many files: 10^6 hourly restarts and 8,000 failures of 400 printers, in a file a
# printer (split by host) and in 400 files one after another (split mode none, rotated: the
# manual's collector), read on 2 and on 8 cores beside journalctl; then with the cache: the first
# run, a run with nothing new, and a refresh after 10^4 entries more (25 hours of each printer).
hourly=$(id HOURLY_RESTART)
fleet_files() { # SPLIT DIR FIRST RESTARTS FAILURES FILES: the fleet's entries from round FIRST on into DIR
    rm -rf "$work/export"
    mkdir -p "$work/export" "$2"
    python3 bench/fleet_hours.py 400 "$4" "$5" "$1" "$6" "$work/export" "$hourly" "$hang" "$crash" "$death" "$3"
    for export in "$work/export"/*.export; do
        n=$(basename "$export" .export | sed 's/^0*\(.\)/\1/')
        if [ "$1" = host ]; then
            "$remote" --output="$2/remote-printer-$n.journal" --split-mode=none "$export" 2>/dev/null
        elif [ "$6" -eq 1 ]; then # the active file
            "$remote" --output="$2/remote.journal" --split-mode=none "$export" 2>/dev/null
        else # archived as journal-remote names a file it rotated, with its first entry's number and time
            "$remote" --output="$work/remote.journal" --split-mode=none "$export" 2>/dev/null
            mv "$work/remote.journal" "$2/remote@$(printf '%032x-%016x-%016x' 1 "$((n * $4 / $6 + 1))" "$((n + 1))").journal"
        fi
    done
}
cores() { # the first N processors, or all where there are fewer
    if [ "$(nproc)" -ge "$1" ]; then echo "0-$(($1 - 1))"; else echo "0-$(($(nproc) - 1))"; fi
}
for split in host time; do
    dir=$work/files-$split
    rm -rf "$dir" "$work/cache"
    fleet_files "$split" "$dir" 0 1000000 8000 400
    echo "10^6 hourly restarts and 8,000 failures of 400 printers in $(find "$dir" -name '*.journal' | wc -l) files ($([ "$split" = host ] && echo "a printer's in each" || echo "one after another, rotated")), $(du -sh "$dir" | cut -f1):"
    for n in 2 8; do
        for run in warm measured; do
            measure "  journalctl, one field, $n cores ($run)" taskset -c "$(cores "$n")" journalctl -D "$dir" -q --all -o cat \
                --output-fields=WATCHDOG_HANG_SIGNATURE MESSAGE_ID="$hourly" MESSAGE_ID="$hang" MESSAGE_ID="$crash" MESSAGE_ID="$death"
            measure "  korvelW618Failures, $n cores ($run)" taskset -c "$(cores "$n")" "$table" -D "$dir" --no-cache
        done
    done
    measure "  with the cache, 2 cores: the first run" taskset -c "$(cores 2)" "$table" -D "$dir" --cache "$work/cache"
    measure "  with the cache, 2 cores: nothing new" taskset -c "$(cores 2)" "$table" -D "$dir" --cache "$work/cache"
    # The new hours where the collector writes them: each printer's file, or the one active file.
    if [ "$split" = host ]; then fleet_files host "$dir" 2500 10000 80 400; else fleet_files time "$dir" 2500 10000 80 1; fi
    measure "  with the cache, 2 cores: 10^4 entries more" taskset -c "$(cores 2)" "$table" -D "$dir" --cache "$work/cache"
    measure "  without, the same files" taskset -c "$(cores 2)" "$table" -D "$dir" --no-cache
    "$table" -D "$dir" --cache "$work/cache" >"$work/refreshed.txt"
    "$table" -D "$dir" --no-cache >"$work/whole.txt"
    echo "  the table from the cache and the whole read's: $(cmp -s "$work/refreshed.txt" "$work/whole.txt" && echo the same || echo DIFFERENT)"
done

echo "the table's memory a machine:"
for machines in 200000 1000000; do
    printf '  %s\n' "$("$work/build/bench/table_memory" "$machines")"
done
mkdir -p "$work/cache-memory"
printf '  %s\n' "$("$work/build/bench/table_memory" 1000000 64 "$work/cache-memory/table-bench.cache")"
