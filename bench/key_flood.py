#!/usr/bin/python3
"""Lookups of unknown keys at full speed from one address, then from eight, with other clients
served meanwhile.

Run by bench/key_flood.sh inside a fixture stack (testing/clients/run_on_fixtures.sh) whose
control plane answers every lookup late (QUORV_FIXTURE_CPLANE_DELAY_MS): the stack's settings
come from the environment.

  * flood: connections from 127.0.0.2, each sending GETs signed with a fresh random access key
    that the control plane does not know, one after the other as fast as they are answered;
  * meanwhile, each from an address of its own, one try every quarter second: a GET signed with a
    valid key never used before (127.0.0.3), an anonymous GET of an object in a public bucket
    (127.0.0.4) and a GET of a site never asked for before on the website listener (127.0.0.5);
    a try is served when it gets 200 within 2 s;
  * a key cached before the flood is revoked at its start: the time from its periodic check
    falling due (a minute after it was cached) to its first refusal;
  * the gateway's log: how much it grew during the flood;
  * then the same flood spread over eight addresses (127.0.0.2 to 127.0.0.9), with a valid key
    never used before tried from a ninth (127.0.0.10) every quarter second.

Prints BENCH lines (bench/README.md).
"""
import argparse
import asyncio
import datetime
import hashlib
import hmac
import json
import multiprocessing
import os
import secrets
import socket
import sys
import threading
import time
import urllib.request

CHECK_PERIOD = 60.0  # the key resolver's revalidation period
SERVED_WITHIN = 2.0


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this through bench/key_flood.sh")
    return value


ADDR = env("QUORV_S3_ADDRESS")
HOST, PORT = ADDR.rsplit(":", 1)
PORT = int(PORT)
WEB_PORT = int(env("QUORV_S3_WEBSITE_PORT"))
WEB_DOMAIN = env("QUORV_S3_WEBSITE_DOMAIN")
BUCKET = env("QUORV_S3_BUCKET")
PROJECT = env("QUORV_S3_PROJECT")
INTERNAL = env("QUORV_S3_INTERNAL_TOKEN")
CPLANE = env("QUORV_S3_CPLANE_URL")
CPLANE_TOKEN = env("QUORV_S3_CPLANE_TOKEN")
GATEWAY_PID = int(env("QUORV_S3_GATEWAY_PID"))


def sign(method, path, access_key, secret, now=None):
    """Header lines of a SigV4 request with an empty payload."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    payload = hashlib.sha256(b"").hexdigest()
    host = ADDR
    canonical = "\n".join([method, path, "", f"host:{host}", f"x-amz-content-sha256:{payload}",
                           f"x-amz-date:{amz_date}", "", "host;x-amz-content-sha256;x-amz-date", payload])
    scope = f"{day}/us-east-1/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return (f"Host: {host}\r\nx-amz-content-sha256: {payload}\r\nx-amz-date: {amz_date}\r\n"
            f"Authorization: AWS4-HMAC-SHA256 Credential={access_key}/{scope}, "
            f"SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature={signature}\r\n")


def exchange(port, request, source, timeout):
    """Status and body of one answer, or None on a failure or time-out."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0)) as s:
            s.settimeout(timeout)
            s.sendall(request)
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    return None
                buf += chunk
            head, _, body = buf.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            return int(lines[0].split()[1]), body
    except OSError:
        return None


def cplane(method, path, body=None):
    req = urllib.request.Request(CPLANE + path, method=method, data=body,
                                 headers={"authorization": f"Bearer {CPLANE_TOKEN}"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


def internal_put(path, data):
    head = (f"PUT {path} HTTP/1.1\r\nHost: {ADDR}\r\nx-quorv-internal: {INTERNAL}\r\n"
            f"x-quorv-project: {PROJECT}\r\nContent-Length: {len(data)}\r\n\r\n").encode()
    got = exchange(PORT, head + data, "127.0.0.1", 60)
    if not got or got[0] != 200:
        sys.exit(f"could not store {path}: {got}")


# --- the flood, in a process of its own so that it cannot slow the measuring clients ---------

async def flood_connection(source, stop_at, counts):
    while time.monotonic() < stop_at:
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT, local_addr=(source, 0))
        except OSError:
            counts["connect-failed"] = counts.get("connect-failed", 0) + 1
            await asyncio.sleep(0.05)
            continue
        try:
            while time.monotonic() < stop_at:
                key = "FLOOD" + secrets.token_hex(8).upper()
                writer.write((f"GET /{BUCKET}/x HTTP/1.1\r\n" + sign("GET", f"/{BUCKET}/x", key, "nope") +
                              "\r\n").encode())
                await writer.drain()
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                status = lines[0].split()[1]
                length = 0
                close = False
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    name = name.strip().lower()
                    if name == "content-length":
                        length = int(value.strip())
                    elif name == "connection" and value.strip().lower() == "close":
                        close = True
                if length:
                    await reader.readexactly(length)
                counts[status] = counts.get(status, 0) + 1
                if close:
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counts["cut"] = counts.get("cut", 0) + 1
        finally:
            writer.close()


def flood_main(connections, seconds, sources, out):
    """The connections are spread evenly over the source addresses."""
    async def run():
        counts = {}
        stop_at = time.monotonic() + seconds
        await asyncio.gather(*(flood_connection(sources[i % len(sources)], stop_at, counts)
                               for i in range(connections)))
        return counts
    out.put(asyncio.run(run()))


def start_flood(connections, seconds, sources):
    out = multiprocessing.Queue()
    flood = multiprocessing.Process(target=flood_main, args=(connections, seconds, sources, out))
    flood.start()
    return flood, out


def end_flood(flood, out, seconds):
    """The flood's answer counts, once it has ended."""
    waited = time.monotonic()
    while flood.is_alive() and time.monotonic() - waited < seconds + 30:
        flood.join(1)
    try:
        return out.get(timeout=10)
    except Exception:  # the flood process died without its counts
        return {}


# --- the measuring clients --------------------------------------------------------------------

class Tries:
    def __init__(self):
        self.lock = threading.Lock()
        self.tries = 0
        self.served = 0
        self.statuses = {}
        self.worst = 0.0

    def add(self, status, took):
        with self.lock:
            self.tries += 1
            if status == 200 and took <= SERVED_WITHIN:
                self.served += 1
            self.statuses[status] = self.statuses.get(status, 0) + 1
            self.worst = max(self.worst, took)

    def pct(self):
        return 100.0 * self.served / self.tries if self.tries else 0.0

    def note(self):
        return ",".join(f"{k}={v}" for k, v in sorted(self.statuses.items(), key=lambda kv: str(kv[0])))


def measure(make_request, port, source, stop, tries):
    n = 0
    while not stop.is_set():
        request = make_request(n)
        n += 1
        t = time.monotonic()
        got = exchange(port, request, source, SERVED_WITHIN + 3)
        took = time.monotonic() - t
        tries.add(got[0] if got else "none", took)
        stop.wait(0.25)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=80)
    parser.add_argument("--spread-seconds", type=float, default=30,
                        help="how long the flood from eight addresses lasts (0: not run)")
    args = parser.parse_args()
    if args.seconds < CHECK_PERIOD + 15:
        sys.exit(f"--seconds must leave room for the revoked key's check ({CHECK_PERIOD + 15:.0f} s at least)")

    fresh_keys = 10_000
    sites = 10_000
    state = json.loads(cplane("GET", "/_admin/state"))
    state.setdefault("accessKeys", {})
    for i in range(fresh_keys):
        state["accessKeys"][f"FRESH{i}"] = {"accessKeyId": f"FRESH{i}", "secretAccessKey": "fresh", "project": PROJECT}
        state["accessKeys"][f"SPREAD{i}"] = {"accessKeyId": f"SPREAD{i}", "secretAccessKey": "fresh", "project": PROJECT}
    state["accessKeys"]["REVOKED"] = {"accessKeyId": "REVOKED", "secretAccessKey": "revoked", "project": PROJECT}
    state.setdefault("publicBuckets", {})[BUCKET] = {"project": PROJECT}
    state.setdefault("staticSites", {})
    for i in range(sites):
        state["staticSites"][f"flood{i}"] = {"project": PROJECT, "bucket": BUCKET, "prefix": "flood"}
    cplane("PUT", "/_admin/state", json.dumps(state).encode())
    internal_put(f"/{BUCKET}/public.txt", b"public bytes\n")
    internal_put(f"/{BUCKET}/sites/flood/index.html", b"<html>site</html>\n")

    revoked_request = (f"GET /{BUCKET}/public.txt HTTP/1.1\r\n" + sign("GET", f"/{BUCKET}/public.txt", "REVOKED",
                                                                      "revoked") + "\r\n").encode()
    got = exchange(PORT, revoked_request, "127.0.0.6", 10)
    if not got or got[0] != 200:
        sys.exit(f"the key to revoke was not served before the flood: {got}")
    cached_at = time.monotonic()

    log_path = f"/proc/{GATEWAY_PID}/fd/1"
    log_before = os.stat(log_path).st_size

    flood, out = start_flood(args.connections, args.seconds, ["127.0.0.2"])
    flood_began = time.monotonic()
    time.sleep(2)  # the flood at full speed before anyone is measured

    del state["accessKeys"]["REVOKED"]
    cplane("PUT", "/_admin/state", json.dumps(state).encode())

    stop = threading.Event()
    results = {"fresh-key": Tries(), "public-read": Tries(), "new-site": Tries()}
    key_request = lambda n: (f"GET /{BUCKET}/public.txt HTTP/1.1\r\n" +  # noqa: E731
                             sign("GET", f"/{BUCKET}/public.txt", f"FRESH{n}", "fresh") + "\r\n").encode()
    public_request = lambda n: (f"GET /{BUCKET}/public.txt HTTP/1.1\r\nHost: {ADDR}\r\n\r\n").encode()  # noqa: E731
    site_request = lambda n: (f"GET / HTTP/1.1\r\nHost: flood{n}.web.{WEB_DOMAIN}\r\n\r\n").encode()  # noqa: E731
    threads = [
        threading.Thread(target=measure, args=(key_request, PORT, "127.0.0.3", stop, results["fresh-key"])),
        threading.Thread(target=measure, args=(public_request, PORT, "127.0.0.4", stop, results["public-read"])),
        threading.Thread(target=measure, args=(site_request, WEB_PORT, "127.0.0.5", stop, results["new-site"])),
    ]
    for t in threads:
        t.start()

    # The revoked key, tried every half second until refused.
    refused_after = None
    due = cached_at + CHECK_PERIOD
    while time.monotonic() < flood_began + args.seconds - 1:
        got = exchange(PORT, revoked_request, "127.0.0.6", 5)
        if got and got[0] == 403:
            refused_after = max(0.0, time.monotonic() - due)
            break
        time.sleep(0.5)

    counts = end_flood(flood, out, args.seconds)
    stop.set()
    for t in threads:
        t.join()
    log_growth = os.stat(log_path).st_size - log_before
    flood_total = sum(counts.values())
    flood_seconds = args.seconds

    for name, tries in results.items():
        print(f"BENCH key-flood/{name}-served-2s {tries.pct():.1f} % target=95 tries={tries.tries} "
              f"# statuses {tries.note()}, worst {tries.worst:.2f} s")
    public_403 = results["public-read"].statuses.get(403, 0)
    print(f"BENCH key-flood/public-read-403 {public_403} count target=0")
    if refused_after is None:
        print(f"BENCH key-flood/revoked-key-refused-after-check {args.seconds - (due - flood_began):.1f} s "
              f"target=10 # still served when the flood ended")
    else:
        print(f"BENCH key-flood/revoked-key-refused-after-check {refused_after:.1f} s target=10")
    print(f"BENCH key-flood/log-growth {log_growth / (1 << 20):.2f} MiB target=1")
    print(f"BENCH key-flood/flood-rate {flood_total / flood_seconds:.0f} req/s "
          f"# {args.connections} connections from one address: "
          + ",".join(f"{k}={v}" for k, v in sorted(counts.items())))

    if args.spread_seconds > 0:
        spread(args)


def spread(args):
    """The flood from eight addresses, and fresh keys from a ninth."""
    sources = [f"127.0.0.{i}" for i in range(2, 10)]
    flood, out = start_flood(args.connections, args.spread_seconds, sources)
    time.sleep(2)  # the flood at full speed before anyone is measured
    stop = threading.Event()
    tries = Tries()
    key_request = lambda n: (f"GET /{BUCKET}/public.txt HTTP/1.1\r\n" +  # noqa: E731
                             sign("GET", f"/{BUCKET}/public.txt", f"SPREAD{n}", "fresh") + "\r\n").encode()
    measuring = threading.Thread(target=measure, args=(key_request, PORT, "127.0.0.10", stop, tries))
    measuring.start()
    counts = end_flood(flood, out, args.spread_seconds)
    stop.set()
    measuring.join()
    print(f"BENCH key-flood/eight-addresses-fresh-key-served-2s {tries.pct():.1f} % target=95 tries={tries.tries} "
          f"# statuses {tries.note()}, worst {tries.worst:.2f} s; flood "
          f"{sum(counts.values()) / args.spread_seconds:.0f} req/s from {len(sources)} addresses: "
          + ",".join(f"{k}={v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
