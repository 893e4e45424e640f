#!/usr/bin/python3
"""UPLOADERS printers uploading to a collector at once over HTTPS, as systemd-journal-upload does:
each opens its TLS connection with a printer's key and certificate (KEYS of them, in turn), all
within UPLOADERS/5000 seconds, and POSTs EVENTS heartbeat-timeout events (about 1 KiB each, in the
journal's export format, chunked) to /upload and reads the answer. Prints one line: connected,
answered 202, failed, seconds from the first connection to the last answer; on standard error,
why those that failed did.
Each event carries BENCH_RUN=RUN, to count those of one run.
Usage: uploaders.py ADDRESS NAME PORT CA CERTIFICATE-DIR KEYS UPLOADERS EVENTS MESSAGE_ID RUN (NAME the
collector's in its certificate)"""
import asyncio
import resource
import ssl
import sys
import time


def field(name, value):
    if "\n" in value:
        data = value.encode()
        return name.encode() + b"\n" + len(data).to_bytes(8, "little") + data + b"\n"
    return (name + "=" + value + "\n").encode()


FRAMES = " | ".join("korvelW618Service [4d4c%02d] +0x%x Function%d()" % (i, 0x1000 + i, i) for i in range(8))
THREADS = "\n".join("thread %d: S, system call futex | %s" % (t, FRAMES) for t in range(3))


def events(printer, count, message_id, run):
    start = int(time.time() * 1000000)
    body = b""
    for n in range(count):
        body += b"".join([
            field("__REALTIME_TIMESTAMP", str(start + n)),
            field("__MONOTONIC_TIMESTAMP", str(n + 1)),
            field("_BOOT_ID", "%016x%016x" % (run, printer + 1)),
            field("BENCH_RUN", str(run)),
            field("_MACHINE_ID", "%032x" % (printer + 0x10000000)),
            field("_HOSTNAME", "printer-%d" % printer),
            field("MESSAGE_ID", message_id),
            field("MESSAGE", "heartbeat timeout!"),
            field("WATCHDOG_HANG_SIGNATURE", "%016x" % (0xa000 + printer % 50)),
            field("WATCHDOG_HANG_WHERE", "korvelW618Service Function%d()" % (printer % 50)),
            field("WATCHDOG_HANG_THREADS", THREADS),
        ]) + b"\n"
    return body


def source(n):
    """A loopback address of the printer's own: printers are many addresses, and the front limits
    the connections one address opens."""
    return "127.%d.%d.%d" % (1 + n // 65536, n // 256 % 256, n % 256)


async def printer(n, args, contexts, results):
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(args["address"], args["port"], ssl=contexts[n % len(contexts)],
                                    server_hostname=args["host"], local_addr=(source(n), 0)), 120)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        results["failed"] += 1
        return
    results["connected"] += 1
    body = events(n, args["events"], args["message_id"], args["run"])
    head = ("POST /upload HTTP/1.1\r\nHost: %s\r\nContent-Type: application/vnd.fdo.journal\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % args["host"]).encode()
    try:
        writer.write(head + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        await writer.drain()
        status = await asyncio.wait_for(reader.readline(), 300)
        results["answered" if b" 202 " in status else "failed"] += 1
        if b" 202 " not in status:
            why = status.strip().decode(errors="replace") or "closed"
            results["why"][why] = results["why"].get(why, 0) + 1
    except (OSError, asyncio.TimeoutError, ssl.SSLError) as error:
        results["failed"] += 1
        results["why"][type(error).__name__] = results["why"].get(type(error).__name__, 0) + 1
    results["last"] = time.monotonic()
    writer.close()


async def main():
    address, host, port, ca, certificates, keys, uploaders, count, message_id, run = sys.argv[1:11]
    args = {"address": address, "host": host, "port": int(port), "events": int(count), "message_id": message_id, "run": int(run)}
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    contexts = []
    for k in range(int(keys)):
        context = ssl.create_default_context(cafile=ca)
        context.load_cert_chain("%s/printer-%d.pem" % (certificates, k), "%s/printer-%d.key" % (certificates, k))
        contexts.append(context)
    results = {"connected": 0, "answered": 0, "failed": 0, "last": 0, "why": {}}
    first = time.monotonic()
    tasks = []
    for n in range(int(uploaders)):
        tasks.append(asyncio.create_task(printer(n, args, contexts, results)))
        if n % 100 == 99:
            await asyncio.sleep(0.02)  # 5,000 new connections a second at most
    await asyncio.gather(*tasks)
    print("failed: %s" % results["why"], file=sys.stderr)
    print("%d %d %d %.2f" % (results["connected"], results["answered"], results["failed"],
                              max(0.0, results["last"] - first)))


asyncio.run(main())
