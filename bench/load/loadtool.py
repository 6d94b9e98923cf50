#!/usr/bin/env python3
"""Helpers of scripts/bench: free ports, request bodies, probes, idle connections, the report.

Standard library only, so that Debian's python3 is enough.
"""
import argparse
import json
import os
import resource
import signal
import socket
import sys
import time

ACCEPT = "application/json, text/event-stream"
# Found in every benchmark body; the full configuration's redact rule rewrites it.
SECRET = "sk-live-4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a99"
FRAMES = 10000
FINAL_TEXT = "stream complete"


# --- ports -------------------------------------------------------------------------------------

def cmd_ports(args):
    socks = []
    for _ in range(args.count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in socks))
    for s in socks:
        s.close()


# --- generated inputs --------------------------------------------------------------------------

def tools_call(tool, size):
    """A tools/call of about size bytes whose arguments carry the secret once."""
    msg = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
           "params": {"name": tool, "arguments": {
               "query": "latency budget of the gateway under sustained load",
               "api_key": SECRET, "max_results": 10, "text": ""}}}
    base = len(json.dumps(msg, separators=(",", ":")))
    filler = "lorem ipsum dolor sit amet, consectetur adipiscing elit. "
    need = max(0, size - base)
    msg["params"]["arguments"]["text"] = (filler * (need // len(filler) + 1))[:need]
    return json.dumps(msg, separators=(",", ":")).encode()


def event_stream():
    frames = []
    for i in range(1, FRAMES):
        note = {"jsonrpc": "2.0", "method": "notifications/progress",
                "params": {"progressToken": 1, "progress": i, "total": FRAMES}}
        frames.append("data: " + json.dumps(note, separators=(",", ":")) + "\n\n")
    final = {"jsonrpc": "2.0", "id": 1,
             "result": {"content": [{"type": "text", "text": FINAL_TEXT}]}}
    frames.append("event: message\ndata: " + json.dumps(final, separators=(",", ":")) + "\n\n")
    return "".join(frames).encode()


def cmd_gen(args):
    d = args.dir
    for name, size in (("body-1k.json", 1024), ("body-64k.json", 65536),
                       ("body-1m.json", 1048576)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(tools_call("search_docs", size))
    with open(os.path.join(d, "body-stream.json"), "wb") as f:
        f.write(tools_call("stream_progress", 256))
    with open(os.path.join(d, "body-ping.json"), "wb") as f:
        f.write(b'{"jsonrpc":"2.0","id":1,"method":"ping"}')
    os.makedirs(os.path.join(d, "www", "sse"), exist_ok=True)
    with open(os.path.join(d, "www", "sse", "mcp"), "wb") as f:
        f.write(event_stream())


# --- HTTP/1.1 on a raw socket (keeps the connection under our control) -------------------------

def request_bytes(host, port, path, body, extra_headers=()):
    head = [f"POST {path} HTTP/1.1", f"Host: {host}:{port}", "Content-Type: application/json",
            f"Accept: {ACCEPT}", f"Content-Length: {len(body)}"]
    head.extend(extra_headers)
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def read_response(sock):
    """Reads one response; returns (status, headers dict, body bytes)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the response headers")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()

    def more():
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the response body")
        return chunk

    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            rest += more()
        return status, headers, rest[:n]
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += more()
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += more()
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return status, headers, body
    while True:  # delimited by close
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    return status, headers, rest


def post(host, port, path, body, timeout, extra_headers=()):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request_bytes(host, port, path, body, extra_headers))
        return read_response(s)


def cmd_probe(args):
    """One request through a target; fails unless the reply is the expected one."""
    with open(args.body, "rb") as f:
        body = f.read()
    try:
        extra = [f"Authorization: {args.authorization}"] if args.authorization else []
        status, headers, reply = post("127.0.0.1", args.port, args.path, body, 15, extra)
    except OSError as e:
        print(f"probe 127.0.0.1:{args.port}{args.path}: {e}", file=sys.stderr)
        return 1
    ok = status == 200
    if args.stream:
        ok = ok and headers.get("content-type", "").startswith("text/event-stream")
        ok = ok and reply.count(b"\n\n") == FRAMES and reply.endswith(
            (FINAL_TEXT + '"}]}}\n\n').encode())
    else:
        ok = ok and b'"result"' in reply
    if not ok:
        print(f"probe 127.0.0.1:{args.port}{args.path}: status {status}, "
              f"content-type {headers.get('content-type', '')!r}, {len(reply)} bytes: "
              f"{reply[:300]!r}", file=sys.stderr)
        return 1
    return 0


# --- idle connections ---------------------------------------------------------------------------

def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def cmd_hold(args):
    """Opens connections, sends one small request on each so it is kept alive, and holds them."""
    limit = raise_nofile(args.count + 256)
    if limit < args.count + 16:
        print(f"hold: open-file limit {limit} is too low for {args.count} connections",
              file=sys.stderr)
        return 1
    with open(args.body, "rb") as f:
        body = f.read()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    socks, failed = [], 0
    for _ in range(args.count):
        try:
            s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
            s.sendall(request_bytes("127.0.0.1", args.port, "/mcp", body))
            status, headers, _ = read_response(s)
            if status != 200 or headers.get("connection", "").lower() == "close":
                failed += 1
                s.close()
                continue
            socks.append(s)
        except OSError:
            failed += 1
    with open(args.ready, "w") as f:
        json.dump({"opened": len(socks), "failed": failed}, f)
    deadline = time.monotonic() + args.seconds
    while not stop and time.monotonic() < deadline:
        time.sleep(0.1)
    alive = sum(1 for s in socks if still_open(s))
    with open(args.result, "w") as f:
        json.dump({"wanted": args.count, "held": len(socks), "failed": failed,
                   "alive_at_end": alive}, f)
    for s in socks:
        s.close()
    return 0


# --- peers of the variants (BENCH_VARIANT) ------------------------------------------------------

def cmd_silent(args):
    """A collector that never answers: connections are accepted and nothing is ever read."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(4096)
    held = []
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    srv.settimeout(0.2)
    while not stop:
        try:
            conn, _ = srv.accept()
            held.append(conn)
        except OSError:
            pass
    return 0


def cmd_accept(args):
    """An HTTP endpoint that takes every request (webhook batches, S3 and GCS uploads) with 200
    and counts what it received; the counts are written to --result on SIGTERM."""
    import http.server

    counts = {"requests": 0, "bytes": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            counts["requests"] += 1
            counts["bytes"] += len(body)
            reply = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("ETag", '"bench"')
            self.end_headers()
            self.wfile.write(reply)

        do_PUT = do_POST

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True

    def finish(*_):
        with open(args.result, "w") as f:
            json.dump(counts, f)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    srv.serve_forever()
    return 0


def cmd_kafka(args):
    """librdkafka's mock cluster (the real wire protocol) in this process; its bootstrap address
    is written to --ready."""
    import ctypes
    lib = ctypes.CDLL("librdkafka.so.1")
    lib.rd_kafka_conf_new.restype = ctypes.c_void_p
    lib.rd_kafka_new.restype = ctypes.c_void_p
    lib.rd_kafka_new.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.rd_kafka_mock_cluster_new.restype = ctypes.c_void_p
    lib.rd_kafka_mock_cluster_new.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.rd_kafka_mock_cluster_bootstraps.restype = ctypes.c_char_p
    lib.rd_kafka_mock_cluster_bootstraps.argtypes = [ctypes.c_void_p]
    lib.rd_kafka_mock_topic_create.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                               ctypes.c_int]
    lib.rd_kafka_conf_set.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_size_t]
    err = ctypes.create_string_buffer(256)
    conf = lib.rd_kafka_conf_new()
    lib.rd_kafka_conf_set(conf, b"log_level", b"0", err, 256)
    rk = lib.rd_kafka_new(0, conf, err, 256)
    if not rk:
        print("kafka: " + err.value.decode(), file=sys.stderr)
        return 1
    cluster = lib.rd_kafka_mock_cluster_new(rk, 1)
    lib.rd_kafka_mock_topic_create(cluster, args.topic.encode(), 1, 1)
    with open(args.ready, "w") as f:
        f.write(lib.rd_kafka_mock_cluster_bootstraps(cluster).decode())
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        time.sleep(0.2)
    return 0


# --- report -------------------------------------------------------------------------------------

def mib(kb):
    return None if kb is None else kb / 1024.0


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def ratio(a, b):
    return None if a is None or not b else a / b


def load_rows(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                rows.append(json.loads(line))
    return rows


def find(rows, kind, scenario, target):
    for r in rows:
        if r["kind"] == kind and r["scenario"] == scenario and r["target"] == target:
            return r
    return None


def add_ratios(rows):
    for r in rows:
        if r["kind"] != "load" or r["target"] not in ("halyx", "halyx-full"):
            continue
        ng = find(rows, "load", r["scenario"], "nginx")
        dr = find(rows, "load", r["scenario"], "direct")
        r["vs_nginx_rps"] = ratio(r["rps"], ng and ng["rps"])
        r["vs_nginx_cpu"] = ratio(r.get("cpu_us_per_req"), ng and ng.get("cpu_us_per_req"))
        r["vs_nginx_p99"] = ratio(r["p99_us"], ng and ng["p99_us"])
        r["vs_direct_rps"] = ratio(r["rps"], dr and dr["rps"])
        r["added_p50_us"] = None if not dr else r["p50_us"] - dr["p50_us"]
    for r in rows:
        if r["kind"] == "stream" and r["target"] == "halyx":
            ng = find(rows, "stream", r["scenario"], "nginx")
            r["vs_nginx_frames"] = ratio(r.get("frames_per_s"), ng and ng.get("frames_per_s"))


def check(results, name, value, limit, better, unit):
    if value is None:
        results.append({"target": name, "value": None, "limit": limit, "unit": unit,
                        "met": None, "miss_by": None})
        return
    met = value >= limit if better == "higher" else value <= limit
    miss = None
    if not met:
        miss = (limit - value) / limit if better == "higher" else (value - limit) / limit
    results.append({"target": name, "value": value, "limit": limit, "unit": unit, "met": met,
                    "miss_by": miss})


def targets(rows):
    # CPU per request is what holds from machine to machine; the request-rate and latency
    # ratios follow from it on the same pinned cores.
    out = []
    for c in (16, 64, 256):
        h = find(rows, "load", f"c{c}-1k", "halyx")
        check(out, f"halyx CPU/req at {c} conns <= 1.25x nginx", h and h.get("vs_nginx_cpu"),
              1.25, "lower", "x")
    for c in (16, 64, 256):
        f = find(rows, "load", f"c{c}-1k", "halyx-full")
        check(out, f"halyx-full CPU/req at {c} conns <= 1.6x nginx",
              f and f.get("vs_nginx_cpu"), 1.6, "lower", "x")
    h = find(rows, "load", "c64-1k", "halyx")
    check(out, "halyx req/s at 64 conns >= 0.8x nginx", h and h.get("vs_nginx_rps"), 0.8,
          "higher", "x")
    check(out, "halyx p99 at 64 conns <= 1.5x nginx", h and h.get("vs_nginx_p99"), 1.5, "lower",
          "x")
    c = find(rows, "counts", "c16-1k", "halyx")
    check(out, "halyx syscalls/req <= 10", c and c.get("syscalls_per_req"), 10, "lower", "")
    check(out, "halyx allocations/req <= 20", c and c.get("allocs_per_req"), 20, "lower", "")
    for n in ("s1", "s16"):
        st = find(rows, "stream", n, "halyx")
        check(out, f"halyx frames/s on {n[1:]} stream(s) >= 0.5x nginx",
              st and st.get("vs_nginx_frames"), 0.5, "higher", "x")
        check(out, f"halyx CPU/frame on {n[1:]} stream(s) <= 0.3 us",
              st and st.get("cpu_us_per_frame"), 0.3, "lower", "us")
    idle = [r for r in rows if r["kind"] == "idle"]
    i = idle[0] if idle else None
    check(out, "halyx RSS idle < 20 MiB", i and mib(i.get("rss_before_kb")), 20, "lower", "MiB")
    per = None
    if i and i.get("held"):
        per = (i["rss_after_kb"] - i["rss_before_kb"]) / i["held"]
    check(out, "halyx RSS per idle keep-alive conn < 48 KiB", per, 48, "lower", "KiB")
    return out


def cmd_report(args):
    rows = load_rows(args.rows)
    with open(args.meta) as f:
        meta = json.load(f)
    add_ratios(rows)
    tg = targets(rows)
    w = sys.stdout.write
    w(f"\nhalyx load benchmark  {meta['date']}  commit {meta['commit']}\n")
    w(f"machine: {meta['nproc']} CPUs, {meta['cpu']}, kernel {meta['kernel']}, load average "
      f"{' '.join(meta.get('loadavg_start', []))} at the start, "
      f"{' '.join(meta.get('loadavg_end', []))} at the end; "
      f"{meta['duration_s']} s per row after {meta['warmup_s']} s warm-up"
      f"{'; variant ' + meta['variant'] if meta.get('variant') else ''}\n"
      f"pinned: proxy under test on CPUs {meta.get('proxy_cpus', '?')}, upstream on "
      f"{meta.get('upstream_cpus', '?')}, wrk on {meta.get('wrk_cpus', '?')}\n\n")

    load = [r for r in rows if r["kind"] == "load"]
    if load:
        w("Request/response (tools/call, fixed JSON reply)\n")
        hdr = (f"{'scenario':<9} {'target':<10} {'conns':>5} {'body':>6} {'req/s':>9} "
               f"{'p50 us':>8} {'p99 us':>8} {'errors':>6} {'CPU us/req':>10} {'HWM MiB':>8} "
               f"{'RSS MiB':>8} {'cpu/ngx':>7} {'rps/ngx':>7} {'p99/ngx':>7} {'rps/dir':>7} "
               f"{'+p50 us':>7}\n")
        w(hdr)
        w("-" * (len(hdr) - 1) + "\n")
        for r in load:
            w(f"{r['scenario']:<9} {r['target']:<10} {r['conns']:>5} {r['body_label']:>6} "
              f"{r['rps']:>9.0f} {r['p50_us']:>8.0f} {r['p99_us']:>8.0f} {r['errors']:>6} "
              f"{fmt(r.get('cpu_us_per_req'), '.1f'):>10} "
              f"{fmt(mib(r.get('hwm_kb')), '.1f'):>8} {fmt(mib(r.get('rss_kb')), '.1f'):>8} "
              f"{fmt(r.get('vs_nginx_cpu'), '.2f'):>7} "
              f"{fmt(r.get('vs_nginx_rps'), '.2f'):>7} {fmt(r.get('vs_nginx_p99'), '.2f'):>7} "
              f"{fmt(r.get('vs_direct_rps'), '.2f'):>7} {fmt(r.get('added_p50_us'), '.0f'):>7}\n")
        w("\n")
    stream = [r for r in rows if r["kind"] == "stream"]
    if stream:
        w(f"Event-stream relay ({FRAMES:,} frames per response)\n")
        hdr = (f"{'scenario':<9} {'target':<10} {'streams':>7} {'resp/s':>8} {'frames/s':>10} "
               f"{'complete':>8} {'bad':>5} {'p50 ms':>8} {'p99 ms':>8} {'CPU us/fr':>9} "
               f"{'HWM MiB':>8} {'RSS MiB':>8}\n")
        w(hdr)
        w("-" * (len(hdr) - 1) + "\n")
        for r in stream:
            w(f"{r['scenario']:<9} {r['target']:<10} {r['conns']:>7} {r['rps']:>8.1f} "
              f"{r['frames_per_s']:>10.0f} {r['complete']:>8} {r['incomplete'] + r['errors']:>5} "
              f"{r['p50_us'] / 1000:>8.1f} {r['p99_us'] / 1000:>8.1f} "
              f"{fmt(r.get('cpu_us_per_frame'), '.3f'):>9} "
              f"{fmt(mib(r.get('hwm_kb')), '.1f'):>8} {fmt(mib(r.get('rss_kb')), '.1f'):>8}\n")
        w("\n")
    counts = [r for r in rows if r["kind"] == "counts"]
    if counts:
        w("Per request at 16 connections, 1 KiB (short runs: strace, a preloaded malloc counter)\n")
        hdr = f"{'target':<10} {'syscalls':>9} {'allocs':>8} {'frees':>8}\n"
        w(hdr)
        w("-" * (len(hdr) - 1) + "\n")
        for r in counts:
            w(f"{r['target']:<10} {fmt(r.get('syscalls_per_req'), '.1f'):>9} "
              f"{fmt(r.get('allocs_per_req'), '.1f'):>8} {fmt(r.get('frees_per_req'), '.1f'):>8}\n")
        w("\n")
    for r in rows:
        if r["kind"] != "idle":
            continue
        base = find(rows, "load", "c16-1k", "halyx")
        r["vs_c16_rps"] = ratio(r["rps"], base and base["rps"])
        w(f"Idle keep-alive connections (halyx, fresh process)\n"
          f"  held {r['held']} of {r['wanted']} (still open at the end: {r['alive_at_end']}); "
          f"RSS before {fmt(mib(r['rss_before_kb']), '.1f')} MiB, with them "
          f"{fmt(mib(r['rss_after_kb']), '.1f')} MiB (HWM {fmt(mib(r['hwm_kb']), '.1f')} MiB); "
          f"concurrent load at {r['conns']} conns: {r['rps']:.0f} req/s, p99 {r['p99_us']:.0f} us, "
          f"{r['errors']} errors ({fmt(r['vs_c16_rps'], '.2f')}x the c16-1k halyx row)\n\n")
    if any(t["value"] is not None for t in tg):
        w("Targets\n")
        for t in tg:
            if t["value"] is None:
                verdict = "not measured"
            elif t["met"]:
                verdict = "met"
            else:
                verdict = (f"MISSED by {abs(t['value'] - t['limit']):,.2f} {t['unit']} "
                           f"({t['miss_by'] * 100:.0f}% of the target)")
            val = "-" if t["value"] is None else f"{t['value']:,.2f} {t['unit']}"
            w(f"  {t['target']:<56} {val:>18}  {verdict}\n")
        w("\n")
    for n in meta.get("notes", []):
        w(f"NOTE: {n}\n")
    bad = [r for r in rows if r.get("errors") or r.get("incomplete")]
    for r in bad:
        w(f"WARNING: {r['kind']} {r['scenario']} {r['target']}: {r.get('errors', 0)} errors, "
          f"{r.get('incomplete', 0)} incomplete responses\n")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"meta": meta, "rows": rows, "targets": tg}, f, indent=2)
        f.write("\n")
    w(f"results: {args.out}\n")
    return 0


def cmd_markdown(args):
    """The tables of a results file as Markdown, for docs/performance.md."""
    with open(args.results) as f:
        res = json.load(f)
    meta, rows, tg = res["meta"], res["rows"], res["targets"]
    w = sys.stdout.write
    w(f"Run of {meta['date']} on {meta['nproc']} CPUs ({meta['cpu']}), kernel {meta['kernel']}, "
      f"load average {' '.join(meta.get('loadavg_start', []))} at the start; halyx "
      f"{meta['commit']}, nginx {meta['nginx']}, wrk {meta['wrk']}; {meta['duration_s']} s per "
      f"row after {meta['warmup_s']} s of warm-up; the proxy under test pinned to CPUs "
      f"{meta.get('proxy_cpus', '?')}, the upstream to {meta.get('upstream_cpus', '?')}, wrk to "
      f"{meta.get('wrk_cpus', '?')}.\n\n")
    load = [r for r in rows if r["kind"] == "load"]
    if load:
        w("| Scenario | Target | req/s | p50 us | p99 us | errors | CPU us/req | HWM MiB | "
          "RSS MiB | cpu/ngx | rps/ngx | p99/ngx | rps/dir | +p50 us |\n")
        w("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n")
        for r in load:
            w(f"| {r['scenario']} | {r['target']} | {r['rps']:.0f} | {r['p50_us']:.0f} | "
              f"{r['p99_us']:.0f} | {r['errors']} | {fmt(r.get('cpu_us_per_req'), '.1f')} | "
              f"{fmt(mib(r.get('hwm_kb')), '.1f')} | "
              f"{fmt(mib(r.get('rss_kb')), '.1f')} | {fmt(r.get('vs_nginx_cpu'), '.2f')} | "
              f"{fmt(r.get('vs_nginx_rps'), '.2f')} | "
              f"{fmt(r.get('vs_nginx_p99'), '.2f')} | {fmt(r.get('vs_direct_rps'), '.2f')} | "
              f"{fmt(r.get('added_p50_us'), '.0f')} |\n")
        w("\n")
    stream = [r for r in rows if r["kind"] == "stream"]
    if stream:
        w("| Scenario | Target | streams | replies/s | frames/s | complete | bad | p50 ms | "
          "p99 ms | CPU us/frame | HWM MiB | RSS MiB |\n")
        w("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n")
        for r in stream:
            w(f"| {r['scenario']} | {r['target']} | {r['conns']} | {r['rps']:.1f} | "
              f"{r['frames_per_s']:,.0f} | {r['complete']} | {r['incomplete'] + r['errors']} | "
              f"{r['p50_us'] / 1000:.1f} | {r['p99_us'] / 1000:.1f} | "
              f"{fmt(r.get('cpu_us_per_frame'), '.3f')} | "
              f"{fmt(mib(r.get('hwm_kb')), '.1f')} | {fmt(mib(r.get('rss_kb')), '.1f')} |\n")
        w("\n")
    counts = [r for r in rows if r["kind"] == "counts"]
    if counts:
        w("| Per request (c16, 1 KiB) | syscalls | allocations | frees |\n|---|--:|--:|--:|\n")
        for r in counts:
            w(f"| {r['target']} | {fmt(r.get('syscalls_per_req'), '.1f')} | "
              f"{fmt(r.get('allocs_per_req'), '.1f')} | {fmt(r.get('frees_per_req'), '.1f')} |\n")
        w("\n")
    for r in rows:
        if r["kind"] == "idle":
            w(f"Idle connections: {r['held']} of {r['wanted']} held ({r['alive_at_end']} still "
              f"open at the end); RSS {fmt(mib(r['rss_before_kb']), '.1f')} MiB before, "
              f"{fmt(mib(r['rss_after_kb']), '.1f')} MiB with them, "
              f"{fmt(mib(r['rss_after_load_kb']), '.1f')} MiB after the concurrent load; that load "
              f"(16 connections, 1 KiB) ran at {r['rps']:.0f} req/s, p99 {r['p99_us']:.0f} us, "
              f"{fmt(r.get('vs_c16_rps'), '.2f')}x the c16-1k halyx row.\n\n")
    for n in meta.get("notes", []):
        w(f"Note: {n}.\n\n")
    if tg:
        w("| Target | Measured | Verdict |\n|---|--:|---|\n")
        for t in tg:
            if t["value"] is None:
                w(f"| {t['target']} | - | not measured |\n")
                continue
            verdict = "met" if t["met"] else (
                f"missed by {abs(t['value'] - t['limit']):,.2f} {t['unit']} "
                f"({t['miss_by'] * 100:.0f}% of the target)")
            w(f"| {t['target']} | {t['value']:,.2f} {t['unit']} | {verdict} |\n")
    return 0


def cmd_row(args):
    """Turns one wrk run (its JSON summary line) into a result row."""
    summary = None
    with open(args.wrk) as f:
        for line in f:
            if line.startswith("@@BENCH "):
                summary = json.loads(line[len("@@BENCH "):])
    if summary is None:
        print(f"row: no summary in {args.wrk}", file=sys.stderr)
        return 1
    e = summary["errors"]
    row = {"kind": args.kind, "scenario": args.scenario, "target": args.target,
           "conns": args.conns, "body_bytes": args.body_bytes, "body_label": args.body_label,
           "duration_s": summary["duration_us"] / 1e6, "requests": summary["requests"],
           "rps": summary["requests"] / (summary["duration_us"] / 1e6),
           "p50_us": summary["p50_us"], "p99_us": summary["p99_us"],
           "max_us": summary["max_us"],
           "errors": e["connect"] + e["read"] + e["write"] + e["status"] + e["timeout"],
           "error_detail": e,
           "hwm_kb": args.hwm_kb, "rss_kb": args.rss_kb}
    if args.kind == "stream":
        row["complete"] = summary["complete"]
        row["incomplete"] = summary["incomplete"]
        row["frames_per_s"] = summary["complete"] * FRAMES / (summary["duration_us"] / 1e6)
    if args.cpu_ticks is not None and args.clk_tck:
        cpu_us = args.cpu_ticks * 1e6 / args.clk_tck
        row["cpu_us"] = cpu_us
        if summary["requests"]:
            row["cpu_us_per_req"] = cpu_us / summary["requests"]
        if args.kind == "stream" and summary["complete"]:
            row["cpu_us_per_frame"] = cpu_us / (summary["complete"] * FRAMES)
    for kv in args.extra:
        k, _, v = kv.partition("=")
        row[k] = json.loads(v)
    if args.extra_file:
        with open(args.extra_file) as f:
            row.update(json.load(f))
    print(json.dumps(row))
    return 0


def wrk_requests(path):
    with open(path) as f:
        for line in f:
            if line.startswith("@@BENCH "):
                return json.loads(line[len("@@BENCH "):])["requests"]
    return None


def cmd_counts(args):
    """Syscalls (strace -c) and allocations per request of one proxy, as a "counts" row."""
    calls = None
    with open(args.strace) as f:
        for line in f:
            parts = line.split()
            if parts and parts[-1] == "total":
                # "% time, seconds, usecs/call, calls, [errors,] total"
                calls = int(parts[3])
    row = {"kind": "counts", "scenario": "c16-1k", "target": args.target,
           "syscall_requests": wrk_requests(args.strace_wrk),
           "alloc_requests": wrk_requests(args.alloc_wrk)}
    if calls is not None and row["syscall_requests"]:
        row["syscalls_per_req"] = calls / row["syscall_requests"]
    a0 = [int(x) for x in args.allocs_before.split()]
    a1 = [int(x) for x in args.allocs_after.split()]
    if len(a0) == 2 and len(a1) == 2 and row["alloc_requests"]:
        row["allocs_per_req"] = (a1[0] - a0[0]) / row["alloc_requests"]
        row["frees_per_req"] = (a1[1] - a0[1]) / row["alloc_requests"]
    print(json.dumps(row))
    return 0


def optional_int(v):
    return int(v) if v not in ("", "-") else None


def main():
    p = argparse.ArgumentParser(prog="loadtool")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("ports")
    s.add_argument("count", type=int)
    s = sub.add_parser("gen")
    s.add_argument("dir")
    s = sub.add_parser("probe")
    s.add_argument("port", type=int)
    s.add_argument("path")
    s.add_argument("body")
    s.add_argument("--stream", action="store_true")
    s.add_argument("--authorization", default="")
    s = sub.add_parser("hold")
    s.add_argument("port", type=int)
    s.add_argument("body")
    s.add_argument("--count", type=int, default=1000)
    s.add_argument("--seconds", type=float, default=60)
    s.add_argument("--ready", required=True, help="written once the connections are open")
    s.add_argument("--result", required=True, help="written when the hold ends")
    s = sub.add_parser("silent")
    s.add_argument("port", type=int)
    s = sub.add_parser("accept")
    s.add_argument("port", type=int)
    s.add_argument("--result", required=True)
    s = sub.add_parser("kafka")
    s.add_argument("--topic", default="audit")
    s.add_argument("--ready", required=True)
    s = sub.add_parser("row")
    s.add_argument("--wrk", required=True)
    s.add_argument("--kind", required=True, choices=("load", "stream", "idle"))
    s.add_argument("--scenario", required=True)
    s.add_argument("--target", required=True)
    s.add_argument("--conns", type=int, required=True)
    s.add_argument("--body-bytes", type=int, default=0)
    s.add_argument("--body-label", default="")
    s.add_argument("--hwm-kb", type=optional_int)
    s.add_argument("--rss-kb", type=optional_int)
    s.add_argument("--extra", action="append", default=[], help="key=JSON value")
    s.add_argument("--extra-file", help="a JSON object whose members are added")
    s.add_argument("--cpu-ticks", type=optional_int)
    s.add_argument("--clk-tck", type=optional_int)
    s = sub.add_parser("counts")
    s.add_argument("--target", required=True)
    s.add_argument("--strace", required=True)
    s.add_argument("--strace-wrk", required=True)
    s.add_argument("--alloc-wrk", required=True)
    s.add_argument("--allocs-before", required=True)
    s.add_argument("--allocs-after", required=True)
    s = sub.add_parser("markdown")
    s.add_argument("results")
    s = sub.add_parser("report")
    s.add_argument("rows")
    s.add_argument("meta")
    s.add_argument("out")
    args = p.parse_args()
    return {"ports": cmd_ports, "gen": cmd_gen, "probe": cmd_probe, "hold": cmd_hold,
            "silent": cmd_silent, "accept": cmd_accept, "kafka": cmd_kafka, "row": cmd_row,
            "report": cmd_report, "markdown": cmd_markdown, "counts": cmd_counts}[args.cmd](args) or 0


if __name__ == "__main__":
    sys.exit(main())
