// The reaper of orphans for tests that start services: those outlive the shell that started them,
// and where PID 1 does not reap (containers, this kind of CI machine), a killed instance would stay
// in the process table as a zombie that ps lists and the watchdog counts as running.
#pragma once

// Makes this process the child subreaper of everything it starts, and names itself in
// WATCHDOG_TEST_REAPER for its descendants. Where the call is refused (qemu-user refuses it), an
// ancestor named in WATCHDOG_TEST_REAPER does the same work: a native reaper that started the
// emulator. Answers 0, or the refused call's errno when no such ancestor exists.
int BecomeChildReaper();
