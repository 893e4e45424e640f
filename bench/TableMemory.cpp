// The table's memory a machine: MACHINES machines with host names of NAME_BYTES bytes (the longest
// the table keeps, by default) and 32-digit machine IDs, each with a hang of one of 50 signatures, a
// crash of one of 7 and a death, added as the journal's reader adds them. Prints the heap in use
// (mallinfo2) for the table, and its share a machine; given a CACHE file, the time the table takes
// to be kept there and read back, and the file's size. Usage: table_memory MACHINES [NAME_BYTES [CACHE]]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QFileInfo>

#include "FailureTable.h"
#include "TableCache.h"
#include "WatchdogConfig.h"

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const int machines = atoi(argv[1]);
    const int nameBytes = argc > 2 ? atoi(argv[2]) : kTableHostNameBytes;
    const size_t before = mallinfo2().uordblks;
    HangTable table;
    for (int i = 0; i < machines; ++i) {
        HangEvent event;
        event.machineId = QByteArray::number(0x10000000 + i, 16).rightJustified(kTableMachineIdBytes, '0');
        event.hostname = ("printer-" + QByteArray::number(i)).leftJustified(nameBytes, 'x', true);
        event.realtimeUsec = 1796115600LL * 1000000 + i;
        event.where = "korvelW618Service Function()";
        event.signature = QByteArray::number(0xa000 + i % 50, 16).rightJustified(16, '0');
        event.entry = event.machineId + " hang";
        AddHang(&table, event);
        event.kind = HangEvent::Crash;
        event.signature = QByteArray::number(0xc000 + i % 7, 16).rightJustified(16, '0');
        event.entry = event.machineId + " crash";
        AddHang(&table, event);
        event.kind = HangEvent::Death;
        event.death = "exit status 3";
        event.entry = event.machineId + " death";
        AddHang(&table, event);
    }
    const size_t after = mallinfo2().uordblks;
    printf("%d machines, host names of %d bytes: %zu bytes of heap, %zu a machine\n", machines, nameBytes,
        after - before, (after - before) / static_cast<size_t>(machines));
    if (argc > 3) {
        using Clock = std::chrono::steady_clock;
        const auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
        TableCache cache {"bench", {}, std::move(table)};
        QString why;
        const Clock::time_point saving = Clock::now();
        if (!SaveCache(argv[3], cache, &why))
            return 1;
        const double saved = seconds(saving);
        TableCache loaded {"bench", {}, {}};
        const Clock::time_point loading = Clock::now();
        if (!LoadCache(argv[3], &loaded, &why))
            return 1;
        printf("  kept in the cache in %.2f s, read back in %.2f s: %lld bytes of file\n", saved, seconds(loading),
            static_cast<long long>(QFileInfo(argv[3]).size()));
        return loaded.table.recent.size() == machines ? 0 : 1;
    }
    return table.recent.size() == machines ? 0 : 1;
}
