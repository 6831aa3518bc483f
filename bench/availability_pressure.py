#!/usr/bin/python3
"""Small requests and large downloads served while hostile clients press the gateway's memory and
the blob servers' read capacity, on loopback.

Run by bench/availability_pressure.sh, one phase per fixture stack (testing/clients/run_on_fixtures.sh
with a public bucket and a bounded blob read rate); the stack's settings come from the environment.
The attackers connect from 127.0.0.2 and up, each from an address of its own unless said:

  * --phase stalled: anonymous GETs of a public 64 MiB object that never read a byte, all
    renewed every --renew seconds;
  * --phase uploads: signed uploads (64 MiB declared) sent at --upload-rate from the first byte,
    all from one address, renewed when the gateway lets one go;
  * --phase near-cap: signed uploads of 2.5 MiB at 128 KiB/s from one address, renewed as they
    end, while buffered uploads of other addresses (13 MiB sent, then a trickle) keep a 128 MiB
    budget near its cap;
  * --phase lists: the tenant's ListObjectsV2 pages of about 5 MB that are never read, renewed
    every --renew seconds;
  * --phase copies: the tenant's CopyObjects of a 256 MiB object, all from one address, each
    abandoned (its connection closed) --abandon-after seconds after it was sent, renewed every
    --renew seconds.

Meanwhile, from 127.0.0.1: a normal client (an anonymous GET of 1 KiB, a signed GET of 1 MiB and
a signed PUT of 4 KiB in turn), its signed GETs of a 64 MiB object one after the other, and an
honest signed reader of that object taking 4 MiB/s with one 3 s pause halfway.

Prints BENCH lines (bench/README.md) with their targets: the small requests' p99 (under 1 s, all
200), the 64 MiB GETs (all whole, p99 under 5 times their median alone before the phase), the
honest reader's downloads (all whole), the gateway's peak resident memory (under 1 GiB) and the
bytes the blob servers read (at most twice the bytes the clients took, plus one stripe of the
object per GET connection opened). The upload phases also print the uploads' pieces (the blob
servers' puts by size; none but an object's last under 1 MiB), the normal client's slowest small
request (under 2 s) and the slow uploads answered 500 (none). The copies phase also prints the 64 MiB GETs' median (under 2
times their median alone) and their worst (under 5 times), and how many abandoned copies were
recorded all the same (none: each counts one stripe in the allowance of blob bytes read).
"""
import argparse
import os
import statistics
import sys
import threading
import time

from pressure_clients import (BUCKET, MiB, Attackers, PeakRss, anonymous_head, attacker_address, connect, in_turn,
                              internal_head, p99, print_latencies, request, seed_list_page, signed_head, trickle)
from slow_clients_memory import Outcomes, answered, read_answer, read_head

STRIPE = 16 * MiB  # the gateway stores an object in blobs of this size
BIG = 64 * MiB
COPY_SOURCE = 256 * MiB


class Ledger:
    """The bytes the measured clients took, and the blob bytes their GET connections may cost."""

    def __init__(self):
        self.lock = threading.Lock()
        self.taken = 0
        self.allowed = 0

    def opened(self, object_size, connections=1):
        with self.lock:
            self.allowed += connections * min(STRIPE, object_size)

    def took(self, n):
        with self.lock:
            self.taken += n


def blob_stats():
    """Each blob server's counts, as its stats file has them."""
    out = []
    for path in os.environ["QUORV_FIXTURE_BLOB_STATS"].split():
        with open(path) as f:
            out.append(dict(kv.split("=", 1) for kv in f.read().split()))
    return out


def blob_bytes_read():
    """The bytes all blob servers of the stack read for GETs so far."""
    return sum(int(fields["bytes_read"]) for fields in blob_stats())


def put_sizes():
    """The puts of all blob servers so far, by size rounded down to a power of two."""
    sizes = {}
    for fields in blob_stats():
        for pair in fields.get("puts", "-").split(","):
            if pair != "-":
                size, count = pair.split(":")
                sizes[int(size)] = sizes.get(int(size), 0) + int(count)
    return sizes


def download(head, ledger=None, rate=None, pause_at=None, pause=0.0, timeout=30):
    """One GET on a connection of its own, its body taken as fast as it comes or at `rate` bytes a
    second with one `pause` once `pause_at` bytes arrived. Returns what became of it: "whole",
    "status-N", or "cut-at-N-MiB" (closed early, or nothing for `timeout` seconds)."""
    got, length, status = 0, None, None
    try:
        with connect("127.0.0.1", timeout) as s:
            s.sendall(head)
            status, length, rest = read_head(s)
            got = len(rest)
            if ledger:
                ledger.took(got)
            began, paused = time.monotonic(), pause_at is None
            while got < length:
                chunk = s.recv(min(1 << 20 if rate is None else 65536, length - got))
                if not chunk:
                    break
                got += len(chunk)
                if ledger:
                    ledger.took(len(chunk))
                if not paused and got >= pause_at:
                    time.sleep(pause)
                    began += pause
                    paused = True
                if rate:
                    ahead = began + got / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
    except OSError:
        pass
    if status is None:
        return "no-answer"
    if status != 200:
        return f"status-{status}"
    return "whole" if got == length else f"cut-at-{got / MiB:.1f}-MiB"


class Downloads:
    """GETs of one kind made one after the other: their times and outcomes."""

    def __init__(self):
        self.times, self.starts, self.outcomes = [], [], Outcomes()

    def whole(self):
        return self.outcomes.counts.get("whole", 0)

    def loop(self, stop, make_one, wait):
        while not stop.is_set():
            t = time.monotonic()
            self.starts.append(t)
            self.outcomes.add(make_one())
            self.times.append(time.monotonic() - t)
            stop.wait(wait)


def seed():
    for key, size in (("big", BIG), ("normal-big", BIG), ("small", 1024), ("normal-get", MiB)):
        data = os.urandom(size)
        status, body = request(internal_head("PUT", f"/{BUCKET}/{key}", body_len=len(data)), data)
        if status != 200:
            sys.exit(f"seeding {key} failed: {status} {body[:200]!r}")
    status, body = request(anonymous_head("GET", f"/{BUCKET}/small"))
    if status != 200:
        sys.exit(f"the bucket is not public: {status} {body[:200]!r}")


def big_get(ledger=None, **pace):
    if ledger:
        ledger.opened(BIG)
    return download(signed_head("GET", f"/{BUCKET}/normal-big"), ledger, **pace)


def small_steps(ledger):
    body = os.urandom(4096)

    def get(head, size):
        ledger.opened(size)
        status, got = request(head, timeout=30)
        ledger.took(len(got))
        return status, got

    def steps(n):
        return (
            ("anonymous-get-1KiB", lambda: get(anonymous_head("GET", f"/{BUCKET}/small"), 1024)),
            ("signed-get-1MiB", lambda: get(signed_head("GET", f"/{BUCKET}/normal-get"), MiB)),
            ("signed-put-4KiB", lambda: request(signed_head("PUT", f"/{BUCKET}/normal-put-{n % 4}",
                                                            headers={"content-length": len(body)}), body, timeout=30)),
        )
    return steps


SMALL_PUT = 8 * 1024  # the normal client's PUTs are below, every early piece of an upload above


class UploadPhase:
    """The slow uploads of an upload phase and the pieces the blob servers stored meanwhile."""

    def __init__(self):
        self.outcomes = Outcomes()
        self.threads = []
        self.sizes_before = put_sizes()

    def start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def finish(self):
        for t in self.threads:
            t.join(timeout=5)

    def report(self, prefix, small):
        """BENCH lines: the uploads' pieces (replica puts), the normal client's slowest small
        request and the slow uploads answered 500."""
        after = put_sizes()
        pieces = {size: n - self.sizes_before.get(size, 0) for size, n in after.items() if size >= SMALL_PUT}
        pieces = {size: n for size, n in pieces.items() if n > 0}
        under = sum(n for size, n in pieces.items() if size < MiB)
        last = 3 * self.outcomes.counts.get("answered-200", 0)  # a completed upload's last piece
        sizes = ",".join(f"{size // 1024}KiB:{n}" for size, n in sorted(pieces.items())) or "none"
        print(f"BENCH {prefix}upload-pieces-under-1MiB {under} of={sum(pieces.values())} last_allowed={last} "
              f"# target at most last_allowed (each completed upload's last piece, on 3 replicas); "
              f"replica puts by size (rounded down to a power of two) {sizes}")
        worst = max((max(lat) for lat, _ in small.values() if lat), default=float("nan"))
        print(f"BENCH {prefix}normal-small-worst {worst * 1000:.0f} ms # target under 2000 ms")
        failed = self.outcomes.counts.get("answered-500", 0)
        print(f"BENCH {prefix}slow-uploads-answered-500 {failed} # target 0; {self.outcomes.text()}")


def paced_upload(source, size, rate, stop, phase):
    """From `source` until `stop`: signed uploads of `size` bytes sent at `rate` bytes a second,
    one after the other, each answer awaited."""
    chunk = os.urandom(size)
    n = 0
    while not stop.is_set():
        n += 1
        head = signed_head("PUT", f"/{BUCKET}/paced-{source}-{n % 4}", headers={"content-length": str(size)})
        outcome = "cut"
        try:
            with connect(source, 60) as s:
                s.sendall(head)
                began, sent = time.monotonic(), 0
                while sent < size and answered(s) is None:
                    step = min(rate // 8, size - sent)
                    s.sendall(chunk[sent:sent + step])
                    sent += step
                    ahead = began + sent / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
                status, _ = read_answer(s)
                outcome = f"answered-{status}"
        except OSError:
            pass
        phase.outcomes.add(outcome)


def press_uploads(args, stop):
    """The slow uploads of the uploads phase, all from one address: as press returns them."""
    phase = UploadPhase()

    def upload_head(i):
        return lambda: signed_head("PUT", f"/{BUCKET}/slow-up-{i}", headers={"content-length": str(BIG)})

    for i in range(args.clients):
        phase.start(trickle, attacker_address(0), upload_head(i), 0, BIG, args.upload_rate, stop, phase.outcomes,
                    True)
    return (phase.finish, lambda: 0,
            lambda: f"{args.clients} uploads at {args.upload_rate / 1024:.0f} KiB/s from one address: "
                    f"{phase.outcomes.text()}", phase.report)


def press_near_cap(args, stop):
    """Buffered uploads that keep the budget near its cap for large takes, and paced uploads of
    2.5 MiB from one address that complete meanwhile: as press returns them."""
    phase = UploadPhase()
    held = Outcomes()
    for i in range(8):
        head = internal_head("PUT", f"/{BUCKET}/held-{i}", body_len=BIG)
        phase.start(trickle, attacker_address(1 + i), head, 13 * MiB, BIG, 4, stop, held, True)
    for _ in range(args.clients):
        phase.start(paced_upload, attacker_address(0), 5 * MiB // 2, 128 * 1024, stop, phase)
    return (phase.finish, lambda: 0,
            lambda: f"{args.clients} uploads of 2.5 MiB at 128 KiB/s ({phase.outcomes.text()}) beside 8 buffered "
                    f"uploads of 13 MiB ({held.text()})", phase.report)


def press(args, stop, list_query):
    """Starts the phase's attackers (list pages: of `list_query`), which stop with `stop`. Returns
    a function that waits for them to go, the GET connections they opened so far, a text of what
    became of them, and a function that prints the phase's own BENCH lines."""
    if args.phase == "uploads":
        return press_uploads(args, stop)
    if args.phase == "near-cap":
        return press_near_cap(args, stop)

    if args.phase == "copies":
        return press_copies(args, stop)

    if args.phase == "stalled":
        head = anonymous_head("GET", f"/{BUCKET}/big")
    else:
        # Signed once: the date stays within the allowed skew for the whole phase.
        head = signed_head("GET", f"/{BUCKET}", list_query)
    attackers = Attackers(args.clients, head, args.renew)
    thread = threading.Thread(target=attackers.run, args=(stop,))
    thread.start()

    def finish():
        thread.join()
        attackers.close_all()
    return (finish, (lambda: attackers.opened) if args.phase == "stalled" else (lambda: 0),
            lambda: f"{args.clients} clients renewed every {args.renew:.0f} s, {attackers.failed} connections failed",
            lambda prefix, small: None)


def seed_copy_source():
    data = os.urandom(COPY_SOURCE)
    status, body = request(internal_head("PUT", f"/{BUCKET}/copy-source", body_len=len(data)), data, timeout=300)
    if status != 200:
        sys.exit(f"seeding the copy source failed: {status} {body[:200]!r}")


def press_copies(args, stop):
    """--clients signed CopyObjects of the copy source from one address, each closed
    --abandon-after seconds after it was sent, all renewed every --renew seconds until `stop`.
    Returns what press() does; the copies sent count as GET connections (each may read a stripe)."""
    counts = {"sent": 0, "failed": 0, "answered": 0}
    source = attacker_address(0)

    def run():
        while not stop.is_set():
            began, socks = time.monotonic(), []
            for i in range(args.clients):
                try:
                    s = connect(source, 5)
                    s.sendall(signed_head("PUT", f"/{BUCKET}/abandoned-{i}",
                                          headers={"x-amz-copy-source": f"{BUCKET}/copy-source"}))
                    socks.append(s)
                    counts["sent"] += 1
                except OSError:
                    counts["failed"] += 1
            stop.wait(args.abandon_after)
            for s in socks:
                if answered(s) is not None:
                    counts["answered"] += 1
                s.close()
            stop.wait(max(0.0, began + args.renew - time.monotonic()))

    thread = threading.Thread(target=run)
    thread.start()
    return (thread.join, lambda: counts["sent"],
            lambda: (f"{args.clients} copies of {COPY_SOURCE // MiB} MiB from one address, abandoned after "
                     f"{args.abandon_after:.1f} s, renewed every {args.renew:.0f} s: {counts['sent']} sent, "
                     f"{counts['answered']} answered before, {counts['failed']} failed to connect"),
            lambda prefix, small: None)


def copies_report(prefix, bigs, alone):
    """The copies phase's own lines: the 64 MiB GETs against their time alone, and the abandoned
    copies recorded all the same."""
    if bigs.times:
        median, worst = statistics.median(bigs.times), max(bigs.times)
    else:
        median = worst = float("nan")
    print(f"BENCH {prefix}normal-get-64MiB-median {median * 1000:.0f} ms alone_ms={alone * 1000:.0f} "
          f"of_alone={median / alone:.1f} tries={len(bigs.times)} # target under 2 times alone")
    print(f"BENCH {prefix}normal-get-64MiB-worst {worst * 1000:.0f} ms of_alone={worst / alone:.1f} "
          f"# target under 5 times alone")
    status, page = request(signed_head("GET", f"/{BUCKET}", "list-type=2&prefix=abandoned-"), timeout=60)
    recorded = page.count(b"<Key>") if status == 200 else -1
    print(f"BENCH {prefix}abandoned-copies-recorded {recorded} objects # target 0 (-1: the listing failed)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--phase", choices=["stalled", "uploads", "near-cap", "lists", "copies"], required=True)
    p.add_argument("--clients", type=int, required=True)
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--renew", type=float, default=12)
    p.add_argument("--upload-rate", type=int, default=40 * 1024, help="bytes a second of each slow upload")
    p.add_argument("--abandon-after", type=float, default=0.5, help="seconds before a copy's client leaves")
    args = p.parse_args()
    pid = int(os.environ["QUORV_S3_GATEWAY_PID"])
    name = {"stalled": f"stalled-readers-{args.clients}", "uploads": f"slow-uploads-{args.clients}",
            "near-cap": f"uploads-near-cap-{args.clients}", "lists": f"unread-list-pages-{args.clients}",
            "copies": f"abandoned-copies-{args.clients}"}[args.phase]
    prefix = f"availability/{name}/"

    seed()
    if args.phase == "copies":
        seed_copy_source()
    alone_times = [t for t, outcome in (timed(big_get) for _ in range(3)) if outcome == "whole"]
    if not alone_times:
        sys.exit("a 64 MiB GET alone did not complete")
    alone = statistics.median(alone_times)
    list_query = seed_list_page() if args.phase == "lists" else ""

    ledger = Ledger()
    read_before, began = blob_bytes_read(), time.monotonic()
    rss = PeakRss(pid)
    attack, measuring = threading.Event(), threading.Event()
    finish, blob_connections, attackers_text, phase_report = press(args, attack, list_query)
    small, bigs, honest = {}, Downloads(), Downloads()
    threads = [
        threading.Thread(target=in_turn, args=(measuring, small, small_steps(ledger))),
        threading.Thread(target=bigs.loop, args=(measuring, lambda: big_get(ledger), 1.0)),
        threading.Thread(target=honest.loop, args=(measuring, lambda: big_get(ledger, rate=4 * MiB, pause_at=BIG // 2,
                                                                                pause=3.0), 0.0)),
    ]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    # The requests under way finish under the same pressure.
    measuring.set()
    for t in threads:
        t.join()
    attack.set()
    finish()
    peak = rss.finish()
    took = time.monotonic() - began
    time.sleep(0.5)  # the blob servers' counts are written every 100 ms
    read = blob_bytes_read() - read_before
    ledger.opened(BIG, blob_connections())

    print_latencies(prefix + "normal-", small)
    big_p99 = p99(bigs.times)
    print(f"BENCH {prefix}normal-get-64MiB-p99 {big_p99 * 1000:.0f} ms alone_ms={alone * 1000:.0f} "
          f"of_alone={big_p99 / alone:.1f} tries={len(bigs.times)} "
          f"# target all whole, p99 under 5 times alone; {bigs.outcomes.text()}")
    print("# normal 64 MiB GETs, started at: took (s): " +
          " ".join(f"{s - began:.1f}:{t:.2f}" for s, t in zip(bigs.starts, bigs.times)), file=sys.stderr)
    print(f"BENCH {prefix}honest-reader-64MiB/whole {honest.whole()} of-{len(honest.times)} "
          f"# target all whole (4 MiB/s with a 3 s pause); {honest.outcomes.text()}")
    print(f"BENCH {prefix}gateway-peak-rss {peak} MiB rss_mib={peak} base_mib={rss.base // 1024} "
          f"# target under 1024 MiB; {attackers_text()} for {args.seconds:.0f} s")
    allowance = 2 * ledger.taken + ledger.allowed
    print(f"BENCH {prefix}blob-read-of-allowance {100 * read / allowance:.0f} % read_mib={read / MiB:.0f} "
          f"taken_mib={ledger.taken / MiB:.0f} allowance_mib={allowance / MiB:.0f} "
          f"read_mib_per_s={read / MiB / took:.0f} capacity_mib_per_s={os.environ.get('QUORV_FIXTURE_BLOB_READ_MIBS', '-')} "
          f"# target at most 100 %: twice the bytes clients took plus a stripe per GET connection opened")
    phase_report(prefix, small)
    if args.phase == "copies":
        copies_report(prefix, bigs, alone)
    sys.stdout.flush()
    return 0


def timed(call):
    t = time.monotonic()
    outcome = call()
    return time.monotonic() - t, outcome


if __name__ == "__main__":
    sys.exit(main())
