"""What the fleet generators share: a field in the journal's export format, and the threads of a
hang or crash as the watchdog writes them (three threads of eight frames, about 1 KiB)."""
import struct


def field(name, value):
    if "\n" in value:
        data = value.encode()
        return name.encode() + b"\n" + struct.pack("<Q", len(data)) + data + b"\n"
    return (name + "=" + value + "\n").encode()


FRAMES = " | ".join("korvelW618Service [4d4c%02d] +0x%x Function%d()" % (i, 0x1000 + i, i) for i in range(8))
THREADS = "\n".join("thread %d: S, system call futex | %s" % (t, FRAMES) for t in range(3))
