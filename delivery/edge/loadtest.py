#!/usr/bin/env python3
"""A bounded load test of the edge, on loopback only.

loadtest.py --base http://127.0.0.1:PORT --title TITLE_DIR --marktoken PATH
            --token-key FILE --expected FILE [--requests 20000]
            [--concurrency 48] [--processes 4] [--time-limit 60]

--expected names one session a line, "SESSION BITS", with the session
function's bits for segments 0, 1, ... (0 = variant a, 1 = b), as the
library computes them (edge_helper bits in the test build prints this). A
token is issued with marktoken for every session; then `concurrency`
connections (threads on keep-alive connections, spread over `processes`
client processes) fetch `requests` video segments of
randomly drawn sessions and positions, and every response must be 200 with
exactly the bytes of the variant the session function names (an in-band
wmpi box overwritten with 0xFF). Prints requests per second and latency
percentiles; exits 1 on any wrong response and 2 when the time limit is
reached first. Python's standard library only.
"""
import argparse
import http.client
import multiprocessing
import os
import random
import subprocess
import sys
import threading
import time
import urllib.parse


def masked(data):
    """A segment as the edge sends it: an in-band wmpi box right after styp
    has its content overwritten with 0xFF."""
    data = bytearray(data)
    if len(data) >= 16 and data[4:8] == b"styp":
        at = int.from_bytes(data[0:4], "big")
        if len(data) >= at + 8 and data[at + 4:at + 8] == b"wmpi":
            size = int.from_bytes(data[at:at + 4], "big")
            data[at + 8:at + size] = b"\xff" * (size - 8)
    return bytes(data)

def client(queue, host, port, plan, concurrency, sessions, tokens, variants, deadline):
    """One client process: `concurrency` threads on keep-alive connections
    share `plan`; reports latencies and failures on the queue."""
    lock = threading.Lock()
    state = {"next": 0, "errors": 0, "wrong": 0, "first_error": None}
    latencies = []

    def worker():
        conn = http.client.HTTPConnection(host, port, timeout=10)
        mine = []
        while True:
            with lock:
                i = state["next"]
                state["next"] += 1
            if i >= len(plan) or time.time() > deadline:
                break
            index, n = plan[i]
            session, bits = sessions[index]
            want = variants[("ab"[int(bits[n])], n)]
            start = time.perf_counter()
            try:
                conn.request("GET", "/t/%s/video/seg_%d.m4s" % (tokens[session], n))
                response = conn.getresponse()
                body = response.read()
                status = response.status
            except (OSError, http.client.HTTPException) as e:
                conn.close()
                conn = http.client.HTTPConnection(host, port, timeout=10)
                status, body = None, repr(e).encode()
            mine.append(time.perf_counter() - start)
            if status != 200 or body != want:
                with lock:
                    state["errors" if status != 200 else "wrong"] += 1
                    if state["first_error"] is None:
                        state["first_error"] = "%s seg_%d: status %s" % (session, n, status)
        conn.close()
        with lock:
            latencies.extend(mine)

    workers = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    queue.put((latencies, state["errors"], state["wrong"], state["first_error"]))


def main():
    p = argparse.ArgumentParser(description="bounded load test of the A/B edge")
    p.add_argument("--base", required=True)
    p.add_argument("--title", required=True)
    p.add_argument("--marktoken", required=True)
    p.add_argument("--token-key", required=True)
    p.add_argument("--expected", required=True)
    p.add_argument("--requests", type=int, default=20000)
    p.add_argument("--concurrency", type=int, default=48)
    p.add_argument("--time-limit", type=float, default=60.0)
    p.add_argument("--processes", type=int, default=4, help="client processes sharing the connections")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()

    url = urllib.parse.urlsplit(a.base)
    if url.scheme != "http" or url.hostname not in ("127.0.0.1", "localhost", "::1"):
        sys.exit("!!! ERROR !!! loadtest: loopback http addresses only")

    sessions = []
    for line in open(a.expected):
        if line.strip():
            session, bits = line.split()
            sessions.append((session, bits))
    if not sessions:
        sys.exit("!!! ERROR !!! loadtest: no sessions in the expected file")
    segments = min(len(bits) for _, bits in sessions)
    variants = {}
    for n in range(segments):
        for v in "ab":
            path = os.path.join(a.title, "video", v, "seg_%d.m4s" % n)
            with open(path, "rb") as f:
                variants[(v, n)] = masked(f.read())
    tokens = {}
    for session, _ in sessions:
        tokens[session] = subprocess.run([a.marktoken, "issue", "--key", a.token_key, "--session", session],
                                         capture_output=True, text=True, check=True).stdout.strip()

    rng = random.Random(a.seed)
    plan = [(rng.randrange(len(sessions)), rng.randrange(segments)) for _ in range(a.requests)]
    # Several client processes, so that the client's interpreter lock does
    # not become the limit; each runs its share of the connections.
    processes = max(1, min(a.processes, a.concurrency))
    shares = [plan[i::processes] for i in range(processes)]
    threads = [a.concurrency // processes + (1 if i < a.concurrency % processes else 0) for i in range(processes)]
    deadline = time.time() + a.time_limit
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    began = time.monotonic()
    children = [context.Process(target=client, args=(queue, url.hostname, url.port, shares[i], threads[i], sessions,
                                                      tokens, variants, deadline)) for i in range(processes)]
    for c in children:
        c.start()
    latencies = []
    state = {"errors": 0, "wrong": 0, "first_error": None}
    for _ in children:
        try:
            mine, errors, wrong, first = queue.get(timeout=a.time_limit + 30)
        except Exception:  # a client process died without reporting
            mine, errors, wrong, first = [], 1, 0, "a client process did not report"
        latencies.extend(mine)
        state["errors"] += errors
        state["wrong"] += wrong
        state["first_error"] = state["first_error"] or first
    for c in children:
        c.join()
    elapsed = time.monotonic() - began

    done = len(latencies)
    latencies.sort()

    def percentile(q):
        return latencies[min(done - 1, int(q * done))] * 1000 if done else float("nan")

    print("loadtest: %d requests, %d sessions, concurrency %d, %.2f s: %.0f requests/s, "
          "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d errors, %d wrong variants"
          % (done, len(sessions), a.concurrency, elapsed, done / elapsed if elapsed else 0, percentile(0.5),
             percentile(0.99), latencies[-1] * 1000 if done else float("nan"), state["errors"], state["wrong"]))
    if state["errors"] or state["wrong"]:
        print("!!! ERROR !!! loadtest: first failure: %s" % state["first_error"], file=sys.stderr)
        return 1
    if done < len(plan):
        print("!!! ERROR !!! loadtest: time limit reached after %d of %d requests" % (done, len(plan)),
              file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
