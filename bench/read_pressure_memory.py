#!/usr/bin/python3
"""Clients that take no answer, against the gateway's memory, with normal clients served meanwhile.

Run by bench/read_pressure_memory.sh inside a fixture stack (testing/clients/run_on_fixtures.sh
with QUORV_FIXTURE_PUBLIC_BUCKET=1): the stack's settings come from the environment.

  * stalled readers: anonymous GETs of a 64 MiB object of the public bucket that never read a
    byte, from other loopback addresses (127.0.0.2 and up), all replaced every --renew seconds;
  * unread list pages: ListObjectsV2 of 1,000 keys of 1,024 bytes full of "&" (a page of about
    5 MB), sent by clients that never read the answer, also replaced every --renew seconds;
  * a normal client from 127.0.0.1 meanwhile, one after the other: an anonymous GET of 1 KiB, a
    signed GET of 1 MiB and a signed PUT of 1 MiB.

Prints BENCH lines: the gateway's peak resident memory in each phase (target under 1 GiB) and the
normal client's latencies (p99 under 1 s, every answer 200).
"""
import argparse
import datetime
import hashlib
import hmac
import os
import socket
import sys
import threading
import time
import urllib.parse

# The slow-client helpers of the other memory benchmark; importing it runs nothing.
from slow_clients_memory import read_answer, rss_kib

MiB = 1 << 20



def quote(path):
    return urllib.parse.quote(path, safe="/-_.~")


def signed_head(method, path, query=""):
    """A header-signed request head with UNSIGNED-PAYLOAD."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    headers = {"host": ADDR, "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-date": amz_date}
    names = ";".join(sorted(headers))
    canonical = "\n".join([method, quote(path), query, "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)), names,
                           "UNSIGNED-PAYLOAD"])
    scope = f"{day}/us-east-1/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    auth = f"AWS4-HMAC-SHA256 Credential={ACCESS}/{scope}, SignedHeaders={names}, Signature={signature}"
    target = quote(path) + ("?" + query if query else "")
    lines = [f"{method} {target} HTTP/1.1", f"Authorization: {auth}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    return lines


def internal_head(method, path, query=""):
    target = quote(path) + ("?" + query if query else "")
    return [f"{method} {target} HTTP/1.1", f"Host: {ADDR}", f"x-quorv-internal: {TOKEN}", f"x-quorv-project: {PROJECT}"]


def anonymous_head(method, path, query=""):
    target = quote(path) + ("?" + query if query else "")
    return [f"{method} {target} HTTP/1.1", f"Host: {ADDR}"]


def encode(lines, body_len=None):
    if body_len is not None:
        lines = lines + [f"Content-Length: {body_len}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def connect(timeout, source="127.0.0.1"):
    host, port = ADDR.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=timeout, source_address=(source, 0))
    s.settimeout(timeout)
    return s



def request(head, body=b"", timeout=60):
    with connect(timeout) as s:
        s.sendall(head)
        if body:
            s.sendall(body)
        return read_answer(s)


class Attackers:
    """Connections that send one request each and never read, replaced every `renew` seconds."""

    def __init__(self, count, request_bytes, renew):
        self.count, self.request_bytes, self.renew = count, request_bytes, renew
        self.socks, self.failed = [], 0

    def open_all(self):
        for i in range(self.count):
            source = f"127.0.{2 + i // 250}.{1 + i % 250}" if i // 250 else f"127.0.0.{2 + i % 250}"
            try:
                s = connect(5, source)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(self.request_bytes)
                self.socks.append(s)
            except OSError:
                self.failed += 1

    def close_all(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.socks = []

    def run(self, stop):
        while not stop.is_set():
            self.open_all()
            stop.wait(self.renew)
            self.close_all()


def normal_client(stop, figures):
    body = os.urandom(MiB)
    n = 0
    while not stop.is_set():
        steps = (
            ("anonymous-get-1KiB", lambda: request(encode(anonymous_head("GET", f"/{BUCKET}/small")))),
            ("signed-get-1MiB", lambda: request(encode(signed_head("GET", f"/{BUCKET}/normal-get")))),
            ("signed-put-1MiB", lambda: request(encode(signed_head("PUT", f"/{BUCKET}/normal-put-{n % 4}"), len(body)),
                                                body)),
        )
        for name, call in steps:
            t = time.monotonic()
            try:
                status, _ = call()
            except OSError:
                status = "error"
            lat, bad = figures.setdefault(name, ([], {}))
            lat.append(time.monotonic() - t)
            if status != 200:
                bad[status] = bad.get(status, 0) + 1
        n += 1
        stop.wait(0.05)


def phase(name, pid, seconds, attackers, renew):
    stop = threading.Event()
    base = rss_kib(pid)
    peak = [base]

    def sample():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], rss_kib(pid))
            except OSError:
                return
            stop.wait(0.05)

    figures = {}
    threads = [threading.Thread(target=sample), threading.Thread(target=attackers.run, args=(stop,)),
               threading.Thread(target=normal_client, args=(stop, figures))]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    attackers.close_all()
    peak_mib = peak[0] // 1024
    print(f"BENCH gateway/{name}/peak-rss {peak_mib} MiB rss_mib={peak_mib} base_mib={base // 1024} "
          f"# target under 1024 MiB; {attackers.count} clients renewed every {renew:.0f} s for {seconds:.0f} s, "
          f"{attackers.failed} connections failed")
    for what, (lat, bad) in figures.items():
        lat = sorted(lat)
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan")
        bad_text = ",".join(f"{k}={v}" for k, v in bad.items()) or "none"
        print(f"BENCH gateway/{name}/normal-{what}-p99 {p99 * 1000:.0f} ms count={len(lat)} "
              f"worst_ms={lat[-1] * 1000 if lat else float('nan'):.0f} not_200={bad_text} # target under 1000 ms, all 200")
    sys.stdout.flush()


def main():
    global ADDR, TOKEN, PROJECT, BUCKET, ACCESS, SECRET
    ap = argparse.ArgumentParser()
    ap.add_argument("--readers", type=int, default=1000)
    ap.add_argument("--lists", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--list-seconds", type=float, default=60)
    ap.add_argument("--renew", type=float, default=30)
    args = ap.parse_args()
    ADDR = os.environ["QUORV_S3_ADDRESS"]
    TOKEN = os.environ["QUORV_S3_INTERNAL_TOKEN"]
    PROJECT = os.environ["QUORV_S3_PROJECT"]
    BUCKET = os.environ["QUORV_S3_BUCKET"]
    ACCESS = os.environ["QUORV_S3_ACCESS_KEY_ID"]
    SECRET = os.environ["QUORV_S3_SECRET_ACCESS_KEY"]
    pid = int(os.environ["QUORV_S3_GATEWAY_PID"])

    big = os.urandom(MiB) * 64
    # Seeded before any attacker comes: the normal client measures reads of what is there.
    for key, data in (("big", big), ("small", os.urandom(1024)), ("normal-get", os.urandom(MiB))):
        status, body = request(encode(internal_head("PUT", f"/{BUCKET}/{key}"), len(data)), data)
        if status != 200:
            sys.exit(f"seeding {key} failed: {status} {body[:200]!r}")
    del big
    status, body = request(encode(anonymous_head("GET", f"/{BUCKET}/small")))
    if status != 200:
        sys.exit(f"the bucket is not public: {status} {body[:200]!r}")

    if args.readers:
        readers = Attackers(args.readers, encode(anonymous_head("GET", f"/{BUCKET}/big")), args.renew)
        phase("stalled-readers", pid, args.seconds, readers, args.renew)

    if args.lists:
        for i in range(1000):
            key = f"list/{i:04d}/" + "&" * (1024 - len("list/0000/"))
            status, _ = request(encode(internal_head("PUT", f"/{BUCKET}/{key}"), 0))
            if status != 200:
                sys.exit(f"seeding the listed keys failed: {status}")
        query = "list-type=2&max-keys=1000&prefix=list%2F"
        status, page = request(encode(internal_head("GET", f"/{BUCKET}", query)))
        if status != 200:
            sys.exit(f"listing failed: {status}")
        lists = Attackers(args.lists, encode(internal_head("GET", f"/{BUCKET}", query)), args.renew)
        print(f"# list page of {len(page)} bytes", file=sys.stderr)
        phase("unread-list-pages", pid, args.list_seconds, lists, args.renew)


if __name__ == "__main__":
    main()
