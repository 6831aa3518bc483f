#!/usr/bin/python3
"""The gateway's memory under slow clients, with a normal client served meanwhile.

Run by bench/slow_clients_memory.sh inside a fixture stack (testing/clients/run_on_fixtures.sh):
the stack's settings come from the environment. Requests carry the internal token, so that their
bodies stream as a tenant's UNSIGNED-PAYLOAD body does.

  * uploads: PUTs that declare 64 MiB, send 15 MiB (as fast as the gateway takes it) and then
    trickle one byte a second;
  * readers: GETs of a 64 MiB object, half of which never read and half of which take 4 KiB every
    half second;
  * a normal client meanwhile: one PUT of 1 MiB and one GET of it after the other, latencies kept.

Prints BENCH lines: the gateway's peak resident memory, the normal client's PUT and GET latencies
(median and worst) and what became of the slow clients.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

MiB = 1 << 20


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def head(method, path, extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {ADDR}\r\nx-quorv-internal: {TOKEN}\r\n"
            f"x-quorv-project: {PROJECT}\r\n{extra}\r\n").encode()


def connect(timeout):
    host, port = ADDR.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_head(s):
    """Status, content-length and the body bytes that came with the head of one answer."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        buf += chunk
    head_bytes, _, rest = buf.partition(b"\r\n\r\n")
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return status, length, rest


def read_answer(s):
    """Status and body of one answer (content-length bodies only)."""
    status, length, rest = read_head(s)
    body = bytearray(rest)
    while len(body) < length:
        chunk = s.recv(min(1 << 20, length - len(body)))
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return status, bytes(body)


def request(method, path, body=b"", timeout=120):
    with connect(timeout) as s:
        extra = f"Content-Length: {len(body)}\r\n" if method == "PUT" else ""
        s.sendall(head(method, path, extra))
        if body:
            s.sendall(body)
        return read_answer(s)


class Outcomes:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def text(self):
        with self.lock:
            return ",".join(f"{k}={v}" for k, v in sorted(self.counts.items()))


def answered(s):
    """The status of an answer already waiting on the socket, or None."""
    try:
        s.setblocking(False)
        data = s.recv(4096, socket.MSG_PEEK)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        return -1
    finally:
        s.setblocking(True)
    if not data:
        return -1
    try:
        return int(data.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return -1


def slow_upload(i, payload, stop, outcomes):
    try:
        s = connect(5)
    except OSError:
        outcomes.add("connect-failed")
        return
    with s:
        try:
            s.sendall(head("PUT", f"/{BUCKET}/slow-up-{i}", f"Content-Length: {64 * MiB}\r\n"))
            view = memoryview(payload)
            sent = 0
            # As much of the 15 MiB as the gateway takes; it may stop reading (no room).
            s.settimeout(1)
            while sent < len(view) and not stop.is_set():
                try:
                    sent += s.send(view[sent:sent + 256 * 1024])
                except socket.timeout:
                    if answered(s) is not None:
                        break
            while not stop.is_set():
                status = answered(s)
                if status is not None:
                    outcomes.add(f"up-{status}" if status > 0 else "up-cut")
                    return
                try:
                    s.send(b"x")
                except socket.timeout:
                    pass
                stop.wait(1)
            outcomes.add("up-still-open")
        except OSError:
            outcomes.add("up-cut")


def slow_reader(i, size, stop, outcomes):
    try:
        s = connect(5)
    except OSError:
        outcomes.add("connect-failed")
        return
    reads = i % 2 == 1  # half never read, half take 4 KiB every half second
    with s:
        try:
            s.sendall(head("GET", f"/{BUCKET}/big"))
            got = 0
            first = b""
            while not stop.is_set():
                if reads:
                    s.settimeout(1)
                    try:
                        chunk = s.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    if not first:
                        first = chunk
                    got += len(chunk)
                stop.wait(0.5)
            else:
                status = answered(s) if not reads else None
                outcomes.add("read-still-open" if status in (None, 200) else f"read-{status}")
                return
            if first.startswith(b"HTTP/1.1 503"):
                outcomes.add("read-503")
            else:
                outcomes.add("read-cut")
        except OSError:
            outcomes.add("read-cut")


def normal_client(stop, lat_put, lat_get, outcomes):
    body = os.urandom(MiB)
    n = 0
    while not stop.is_set():
        key = f"/{BUCKET}/normal-{n % 4}"
        n += 1
        t = time.monotonic()
        try:
            status, _ = request("PUT", key, body)
        except OSError:
            outcomes.add("normal-put-error")
            continue
        if status != 200:
            outcomes.add(f"normal-put-{status}")
            stop.wait(0.2)
            continue
        lat_put.append(time.monotonic() - t)
        t = time.monotonic()
        try:
            status, got = request("GET", key)
        except OSError:
            outcomes.add("normal-get-error")
            continue
        if status != 200 or got != body:
            outcomes.add(f"normal-get-{status}")
            continue
        lat_get.append(time.monotonic() - t)
        stop.wait(0.2)


def main():
    global ADDR, TOKEN, PROJECT, BUCKET
    ap = argparse.ArgumentParser()
    ap.add_argument("--uploads", type=int, default=200)
    ap.add_argument("--readers", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    ADDR = os.environ["QUORV_S3_ADDRESS"]
    TOKEN = os.environ["QUORV_S3_INTERNAL_TOKEN"]
    PROJECT = os.environ["QUORV_S3_PROJECT"]
    BUCKET = os.environ["QUORV_S3_BUCKET"]
    pid = int(os.environ["QUORV_S3_GATEWAY_PID"])

    big = os.urandom(MiB) * 64
    status, body = request("PUT", f"/{BUCKET}/big", big)
    if status != 200:
        sys.exit(f"seeding the object failed: {status} {body[:200]!r}")
    del big

    # Warm-up figures for the normal client alone.
    alone_put, alone_get = [], []
    warm = threading.Event()
    t = threading.Thread(target=normal_client, args=(warm, alone_put, alone_get, Outcomes()))
    t.start()
    time.sleep(3)
    warm.set()
    t.join()

    stop = threading.Event()
    peak = [rss_kib(pid)]
    base = peak[0]

    def sample():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], rss_kib(pid))
            except OSError:
                return
            stop.wait(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    outcomes = Outcomes()
    payload = os.urandom(15 * MiB)
    threads = [threading.Thread(target=slow_upload, args=(i, payload, stop, outcomes)) for i in range(args.uploads)]
    threads += [threading.Thread(target=slow_reader, args=(i, 64 * MiB, stop, outcomes)) for i in range(args.readers)]
    for th in threads:
        th.start()
    lat_put, lat_get = [], []
    normal = threading.Thread(target=normal_client, args=(stop, lat_put, lat_get, outcomes))
    normal.start()
    time.sleep(args.seconds)
    stop.set()
    for th in threads + [normal, sampler]:
        th.join()

    def ms(xs, f):
        return f"{f(xs) * 1000:.0f}" if xs else "nan"

    peak_mib = peak[0] // 1024
    note = f"{args.uploads} slow uploads + {args.readers} slow readers, {args.seconds:.0f} s; outcomes: {outcomes.text()}"
    print(f"BENCH gateway/slow-clients/peak-rss {peak_mib} MiB rss_mib={peak_mib} base_mib={base // 1024} "
          f"# target under 1024 MiB; {note}")
    for name, xs, alone in (("put", lat_put, alone_put), ("get", lat_get, alone_get)):
        print(f"BENCH gateway/slow-clients/normal-{name}-1MiB-median {ms(xs, statistics.median)} ms "
              f"count={len(xs)} worst_ms={ms(xs, max)} alone_median_ms={ms(alone, statistics.median)}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
