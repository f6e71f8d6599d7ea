#!/usr/bin/env python3
"""sample-ship against the real engines: victoria-metrics, influxd and prometheus, each on
127.0.0.1 and a free port with a scratch folder. A saved history of two days (a counter wrap, a
reboot, a gap, an interface that comes and goes, names that need escaping) is shipped, and the
engine is then asked for every point: each must be there exactly once, with the value that
sample-view --influx or --prometheus gives for the same folder. Then the faults, each ending with
the same check: the server stopped and started again, frozen, sample-ship killed at random
moments, a stand-in that answers 413, 400 and 429, a token and https with a CA of the test's own.

usage: ship_test.py SAMPLE-VIEW SAMPLE-SHIP [CASE]...   (no CASE: every case)"""
import ctypes
import gzip
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check, parse_exposition  # noqa: E402

VIEW = sys.argv[1] if len(sys.argv) > 1 else "sample-view"
SHIP = sys.argv[2] if len(sys.argv) > 2 else "sample-ship"
HOST = "web 1,a=b"
ENV = {**os.environ, "TZ": "UTC"}


# The history: a record every 5 minutes for two days from START.
STEP_MS = 300_000
NAMES = ["lo", "eth0", 'a"b', "back\\slash", "c,d", "e=f", "gr\u00fc\u00dfe", "tail\\", "x\\,y"]


def history_records(start_ms, count=560):
    """The records as text: the CPU user counter wraps at 32 bits (record 40) and eth0's received
    bytes too (record 120); the host reboots at record 250 (every counter starts again); three
    hours are missing after record 400; wlan0 is there from 100 to 180 and again from 300 to 350
    with counters from zero; slot 3 comes online for a while."""
    out, t = [], start_ms
    cpu = [1000, 4294967296 - 40 * 700 - 5000, 0, 100000]
    counters = {name: [1000 * (i + 1)] * 16 for i, name in enumerate(NAMES)}
    wlan = None
    for n in range(count):
        if n == 250:
            cpu = [20, 30, 0, 400]
            counters = {name: [7 * (i + 1)] * 16 for i, name in enumerate(NAMES)}
        if n == 400:
            t += 3 * 3600_000
        cpu = [cpu[0] + 10 + n % 7, (cpu[1] + 700 + n % 13) % 2**32, cpu[2] + n % 2, cpu[3] + 2000]
        lines = ["120 %d %d %d %d %d" % (t, *cpu)]
        channels = "ippp0:%s " % ["OFFLINE", "TRYING", "ONLINE"][n // 20 % 3]
        if 60 <= n < 90:
            channels += "ippp3:ONLINE "
        lines.append(channels)
        for i, name in enumerate(NAMES):
            c = counters[name]
            for k in range(16):
                c[k] += (k + 1) * (n % 17 + i + 1) * (1000 if k in (0, 8) else 1)
            if name == "eth0":
                c[0] %= 2**32
                if n == 119:
                    c[0] = 2**32 - 500
            lines.append(name + ": " + " ".join(str(v) for v in c))
        if 100 <= n < 180 or 300 <= n < 350:
            wlan = [0] * 16 if wlan is None or n in (100, 300) else [v + 3 * (k + 1) for k, v in enumerate(wlan)]
            lines.append("wlan0: " + " ".join(str(v) for v in wlan))
        out.append("\n".join(lines) + "\n#\n")
        t += STEP_MS
    return out


def history_start():
    """Two days and the gap, recent enough for every engine's retention and always three whole
    UTC days (20:20 three days ago to 21:55 yesterday, whatever the hour the test runs at), at a
    millisecond that is not round."""
    midnight = int(time.time()) // 86400 * 86400_000
    return midnight - 3 * 86400_000 + (20 * 60 + 20) * 60_000 + 123


def save_history(folder, records, at_least=2):
    """The records saved as the recorder saves them: a file a day, through sample-view --save."""
    subprocess.run([VIEW, "--save", folder], input="".join(records).encode(), check=True, env=ENV)
    days = sorted(f for f in os.listdir(folder) if ".stream" in f)
    check(len(days) >= at_least, f"the history spans {len(days)} day files: {days}")
    return days


# --- what sample-view gives for the folder -------------------------------------------------

def split_unescaped(text, sep):
    """Split at each sep that no backslash escapes, keeping the escapes."""
    parts, current, i = [], [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            current.append(text[i:i + 2])
            i += 2
        elif text[i] == sep:
            parts.append("".join(current))
            current = []
            i += 1
        else:
            current.append(text[i])
            i += 1
    parts.append("".join(current))
    return parts


def parse_line_protocol(text):
    """Points of line protocol as written: (measurement, {tag: escaped value}, {field: value}, ms)."""
    points = []
    for line in text.splitlines():
        if not line:
            continue
        series, fields, stamp = split_unescaped(line, " ")
        measurement, *tags = split_unescaped(series, ",")
        tag_map = dict(split_unescaped(tag, "=") for tag in tags)
        field_map = {}
        for field in fields.split(","):
            key, value = field.split("=", 1)
            field_map[key] = value[1:-1] if value.startswith('"') else int(value.rstrip("i"))
        points.append((measurement, tag_map, field_map, int(stamp)))
    return points


def unescape_influxd(value):
    """influxd takes \\, \\= and \\<space> as the character; any other backslash stays."""
    return value.replace("\\,", ",").replace("\\=", "=").replace("\\ ", " ")


def unescape_victoria(value):
    """VictoriaMetrics takes a backslash before a backslash, comma, equals sign or space as that
    character; any other backslash stays."""
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in "\\,= ":
            out.append(value[i + 1])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def expected_influx(folder, engine, host=HOST):
    """The points of sample-view --influx over the folder as the engine stores them:
    {(metric, labels, ms): value}, the metric being measurement_field."""
    done = subprocess.run([VIEW, "--influx", "--host", host, folder], capture_output=True, env=ENV)
    # Status 1 says a damaged record was skipped; what remains is still the whole answer.
    if done.returncode not in (0, 1) or (done.returncode == 1 and b"record skipped" not in done.stderr):
        raise RuntimeError(f"sample-view --influx: {done.returncode}: {done.stderr[-300:]}")
    text = done.stdout.decode()
    unescape = unescape_influxd if engine == "influxd" else unescape_victoria
    want = {}
    for measurement, tags, fields, stamp in parse_line_protocol(text):
        labels = frozenset((k, unescape(v)) for k, v in tags.items())
        for field, value in fields.items():
            if engine != "influxd":
                # VictoriaMetrics keeps numbers only: a string field is stored as 0.
                value = 0.0 if isinstance(value, str) else float(value)
            want[(f"{measurement}_{field}", labels, stamp)] = value
    return want


def iso(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def record_times(folder):
    """The timestamps of the folder's records, in order, as sample-view reads them (closed days
    may be compressed)."""
    text = subprocess.run([VIEW, "--influx", folder], capture_output=True, check=True, env=ENV).stdout
    return [int(line.rsplit(b" ", 1)[1]) for line in text.splitlines() if line.startswith(b"sampler_cpu ")]


def expected_prometheus(folder, scratch, host=HOST):
    """The samples of sample-view --prometheus after each record of the folder, each at the
    record's time and with the host label: {(name, labels, ms): value}."""
    want = {}
    prom = os.path.join(scratch, "expected.prom")
    for stamp in record_times(folder):
        subprocess.run([VIEW, "--prometheus", prom, "--until", iso(stamp), folder], check=True, env=ENV)
        with open(prom) as f:
            for (name, labels), value in parse_exposition(f.read()).items():
                want[(name, labels | {("host", host)}, stamp)] = value
    return want


# --- what the engines hold -----------------------------------------------------------------

def stored_victoria(engine, host=HOST):
    """Every raw sample of the host: ({(metric, labels, ms): value}, the keys seen more than once)."""
    got, twice = {}, []
    for series in engine.export('{host="%s"}' % host):
        labels = frozenset((k, v) for k, v in series["metric"].items() if k != "__name__")
        for value, stamp in zip(series["values"], series["timestamps"]):
            key = (series["metric"]["__name__"], labels, stamp)
            if key in got:
                twice.append(key)
            got[key] = float(value)
    return got, twice


def stored_prometheus(engine, host=HOST):
    query = urllib.parse.urlencode({"query": '{host="%s"}[30d]' % host, "time": time.time() + 3600})
    result = json.loads(lib.fetch(engine.url + "/api/v1/query?" + query))["data"]["result"]
    got, twice = {}, []
    for series in result:
        labels = frozenset((k, v) for k, v in series["metric"].items() if k != "__name__")
        for stamp, value in series["values"]:
            key = (series["metric"]["__name__"], labels, round(float(stamp) * 1000))
            if key in got:
                twice.append(key)
            got[key] = float(value)
    return got, twice


def stored_influxd(engine, host=HOST):
    got = {}
    for measurement in ["sampler_cpu", "sampler_net", "sampler_isdn"]:
        result = engine.influx_query(f'SELECT * FROM "{measurement}" GROUP BY *')["results"][0]
        for series in result.get("series", []):
            labels = frozenset(series.get("tags", {}).items())
            for row in series["values"]:
                point = dict(zip(series["columns"], row))
                stamp = point.pop("time")
                for field, value in point.items():
                    if value is not None:
                        got[(f"{measurement}_{field}", labels, stamp)] = value
    return got, []


def stored(engine, host=HOST):
    return {"victoria-metrics": stored_victoria, "prometheus": stored_prometheus,
            "influxd": stored_influxd}[engine.kind](engine, host)


def exact(what, want, got, twice, missing_ok=frozenset()):
    """Every point wanted is there once with its value, and nothing else is there."""
    lost = [k for k in want if k not in got and k not in missing_ok]
    extra = [k for k in got if k not in want]
    wrong = [(k, want[k], got[k]) for k in want if k in got and got[k] != want[k]]
    ok = check(not lost, f"{what}: {len(lost)} of {len(want)} points missing, such as {sorted(lost, key=str)[:3]}")
    ok &= check(not extra, f"{what}: {len(extra)} points that sample-view does not give, such as {sorted(extra, key=str)[:3]}")
    ok &= check(not wrong, f"{what}: {len(wrong)} values differ, such as {sorted(wrong, key=str)[:3]}")
    ok &= check(not twice, f"{what}: {len(twice)} points stored twice, such as {twice[:3]}")
    if ok:
        print(f"{what}: {len(want) - len(missing_ok)} points, each once with its value", flush=True)
    return ok


def wait_stored(engine, want, timeout=60, host=HOST):
    """The engine's points once it holds as many as wanted (or the timeout passed)."""
    deadline = time.time() + timeout
    while True:
        try:
            got, twice = stored(engine, host)
        except urllib.error.HTTPError as e:
            # An engine that cannot answer a query yet (Prometheus says 422 while it takes in
            # samples out of order) is asked again; the points are judged once it answers.
            if e.code not in (422, 503) or time.time() > deadline:
                raise
            print(f"{engine.kind}: the query was answered {e.code} ({e.read()[:200]!r}); asked again", flush=True)
            time.sleep(0.5)
            continue
        if len(set(got) & set(want)) >= len(want) or time.time() > deadline:
            return got, twice
        time.sleep(0.5)


# --- the cases -----------------------------------------------------------------------------

# Each engine with each wire format it takes: the URL's path, and the expectation it is checked
# against.
TARGETS = [
    ("influxd", "/write?db=sampler", "influx"),
    ("victoria-metrics", "/write", "influx"),
    ("victoria-metrics", "/api/v2/write", "influx"),
    ("victoria-metrics", "/api/v1/import/prometheus", "prometheus"),
    ("victoria-metrics", "/api/v1/write", "prometheus"),
    ("prometheus", "/api/v1/write", "prometheus"),
]


class Context:
    """The scratch folder, the history, and what sample-view gives for it, made once."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.history = os.path.join(scratch, "history")
        self.records = history_records(history_start())
        save_history(self.history, self.records)
        self._want = {}

    def want(self, engine_kind, expectation, host=HOST):
        key = ("influxd" if engine_kind == "influxd" else expectation, host)
        if key not in self._want:
            if key[0] == "prometheus":
                self._want[key] = expected_prometheus(self.history, self.scratch, host)
            else:
                self._want[key] = expected_influx(self.history, key[0] if key[0] == "influxd" else "victoria-metrics",
                                                  host)
        return self._want[key]


def start_engine(ctx, kind, name, **options):
    return lib.start_engine(kind, os.path.join(ctx.scratch, name), **options)


def ship(args, timeout=300, **kw):
    return subprocess.run([SHIP, "--host", HOST, *args], capture_output=True, text=True, timeout=timeout, env=ENV, **kw)


def case_engines(ctx):
    """Each engine and format end to end; a second run with the same state sends nothing more."""
    for kind, path, expectation in TARGETS:
        engine = start_engine(ctx, kind, f"{kind}{path.replace('/', '-').replace('?', '-')}")
        if engine is None:
            continue
        try:
            state = os.path.join(ctx.scratch, f"state-{engine.port}")
            done = ship(["--state", state, engine.url + path, ctx.history])
            what = f"{kind} {path}"
            check(done.returncode == 0, f"{what}: sample-ship exit {done.returncode}: {done.stderr[-800:]}")
            want = ctx.want(kind, expectation)
            exact(what, want, *wait_stored(engine, want))
            # The result line: every record and point, once; nothing on a pipe but that line.
            result = f"sample-ship: {len(ctx.records)} records, {len(want)} points sent ("
            check(done.stdout.startswith(result) and done.stdout.endswith("; none set aside\n")
                  and done.stdout.count("\n") == 1, f"{what}: the result line is {done.stdout!r}, not {result}...")
            check("records/s" not in done.stderr, f"{what}: progress shown on a pipe: {done.stderr[-300:]}")
            again = ship(["--state", state, engine.url + path, ctx.history])
            check(again.returncode == 0, f"{what}: the second run's exit {again.returncode}: {again.stderr[-500:]}")
            check(again.stdout.startswith("sample-ship: 0 records, 0 points sent (0 B)"),
                  f"{what}: the second run's result line is {again.stdout!r}")
            exact(f"{what}, shipped again from its state", want, *stored(engine))
        finally:
            engine.stop()


class Appender:
    """The recorder: appends the history's records to a folder through sample-view --save, a
    few at a time."""

    def __init__(self, folder, records):
        self.records, self.sent = records, 0
        self.saver = subprocess.Popen([VIEW, "--save", folder], stdin=subprocess.PIPE, env=ENV)

    def append(self, count):
        for text in self.records[self.sent:self.sent + count]:
            self.saver.stdin.write(text.encode())
        self.saver.stdin.flush()
        self.sent = min(len(self.records), self.sent + count)

    def close(self):
        self.saver.stdin.close()
        self.saver.wait(30)


def points_of(want, records_sent, records):
    """The wanted points of the first records_sent records."""
    last = int(records[records_sent - 1].split()[1])
    return {k: v for k, v in want.items() if k[2] <= last}


def peak_kb(pid):
    """A process's peak resident memory so far (VmHWM), in kB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def case_server_stopped(ctx):
    """The recorder appends while sample-ship follows; the server is stopped in the middle for
    a while and started again on its port and data: every point arrives, once."""
    engine = start_engine(ctx, "victoria-metrics", "stopped")
    if engine is None:
        return
    folder = os.path.join(ctx.scratch, "stopped-history")
    appender = Appender(folder, ctx.records)
    follower = None
    try:
        appender.append(150)
        follower = subprocess.Popen([SHIP, "--follow", "--host", HOST, "--state", os.path.join(ctx.scratch, "stopped.state"),
                                     engine.url + "/api/v1/import/prometheus", folder],
                                    stderr=subprocess.PIPE, text=True, env=ENV)
        want = ctx.want("victoria-metrics", "prometheus")
        wait_stored(engine, points_of(want, 150, ctx.records), 60)
        engine.stop()
        before = peak_kb(follower.pid)
        appender.append(250)   # written while the server is away, past a day's end
        time.sleep(8)          # several refused attempts, the backoff growing
        check(follower.poll() is None, "sample-ship --follow ended while the server was away")
        away = peak_kb(follower.pid)
        # The folder is the buffer: what waits is not held in memory (the backlog here is 250
        # records; bench/ship-cost.py outage measures a day of them).
        check(away - before < 16 * 1024, f"sample-ship's peak resident memory grew from {before} kB to {away} kB "
              "while the server was away")
        print(f"peak resident memory of sample-ship --follow: {before} kB before the outage, {away} kB during it")
        engine.start()
        appender.append(len(ctx.records))
        exact("server stopped and started again", want, *wait_stored(engine, want, 120))
    finally:
        if follower:
            follower.terminate()
            _, err = follower.communicate(timeout=30)
            print("sample-ship's warnings while the server was away:", err.strip().splitlines()[:3])
        appender.close()
        engine.stop()


def case_server_frozen(ctx):
    """The server frozen with SIGSTOP while sample-ship sends: its requests time out (after
    --timeout's 2 s) and are sent again once the server thaws; every point arrives, once."""
    engine = start_engine(ctx, "influxd", "frozen")
    if engine is None:
        return
    try:
        engine.freeze()
        started = time.time()
        shipper = subprocess.Popen([SHIP, "--host", HOST, "--timeout", "2", "--state",
                                    os.path.join(ctx.scratch, "frozen.state"), engine.url + "/write?db=sampler",
                                    ctx.history], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        # Long enough for an attempt to time out: libcurl judges the speed over its last 5 s, so
        # a request that sent its bytes and hears nothing is given up some 7 s after it began.
        time.sleep(float(os.environ.get("SHIP_FREEZE_SECONDS", "12")))
        check(shipper.poll() is None, "sample-ship gave up while the server was frozen")
        engine.thaw()
        out, err = shipper.communicate(timeout=600)
        check(shipper.returncode == 0, f"after the thaw: exit {shipper.returncode}: {err[-500:]}")
        check(err.count("transferred the last 2 seconds") >= 1, f"no request timed out while frozen: {err[-500:]}")
        print(f"frozen server: shipped after {time.time() - started:.0f} s; warnings: {err.strip().splitlines()[:2]}")
        exact("server frozen with SIGSTOP and thawed", ctx.want("influxd", "influx"), *stored(engine))
    finally:
        engine.stop()


class StandIn(lib.ServedInThread, http.server.ThreadingHTTPServer):
    """A server in front of a real engine: answers as the test's script says, passes the other
    requests on and answers what the engine answers. It keeps what it saw."""
    daemon_threads = True

    def __init__(self, engine, script=None, body_limit=None, token=None, delay=0.0, poison=None, echo=False):
        super().__init__(("127.0.0.1", 0), StandInHandler)
        self.engine, self.script, self.body_limit, self.token, self.delay = engine, script or {}, body_limit, token, delay
        self.poison = poison  # bytes that a body is refused for with 400, wherever they are in it
        self.echo = echo      # that refusal's answer: the request's headers, as a careless proxy gives them
        self.lock = threading.Lock()
        self.requests = []   # (time, status, body as sent, the uncompressed body)
        self.tls = False

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.server_address[1]}"

    def handle_error(self, request, client_address):
        """A client killed or gone in the middle of its request is part of the test."""
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ssl.SSLError)):
            super().handle_error(request, client_address)


def snappy_uncompressed(body):
    """A snappy block's bytes, by the library that sample-ship uses."""
    snappy = ctypes.CDLL("libsnappy.so.1")
    size = ctypes.c_size_t()
    if snappy.snappy_uncompressed_length(body, ctypes.c_size_t(len(body)), ctypes.byref(size)) != 0:
        return b""
    out = ctypes.create_string_buffer(size.value)
    if snappy.snappy_uncompress(body, ctypes.c_size_t(len(body)), out, ctypes.byref(size)) != 0:
        return b""
    return out.raw[:size.value]


def uncompressed(body, encoding):
    if encoding == "snappy":
        return snappy_uncompressed(body)
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "zstd" and shutil.which("zstd"):
        return subprocess.run(["zstd", "-dc"], input=body, capture_output=True, check=True).stdout
    return body


class StandInHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, text, headers=()):
        data = text.encode()
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        server = self.server
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        plain = uncompressed(body, self.headers.get("Content-Encoding"))
        with server.lock:
            n = len(server.requests)
            if server.token is not None and self.headers.get("Authorization") != "Bearer " + server.token:
                status, text, headers = 401, "unauthorized", ()
            elif n in server.script:
                status, text, headers = server.script.pop(n)
            elif server.body_limit is not None and len(plain) > server.body_limit:
                status, text, headers = 413, "request entity too large", ()
            elif server.poison is not None and server.poison in plain:
                status, text, headers = 400, "partial write: field type conflict (the stand-in's refusal)", ()
                if server.echo:
                    text = "bad request; you sent:\r\n" + str(self.headers) + "token=" + self.headers.get("Authorization", "")[7:]
            else:
                status = None
            if status is not None:
                server.requests.append((time.time(), status, body, plain))
        if status is None:
            time.sleep(server.delay)
            forward = urllib.request.Request(server.engine.url + self.path, data=body, method="POST")
            for key in ("Content-Type", "Content-Encoding", "X-Prometheus-Remote-Write-Version"):
                if self.headers.get(key):
                    forward.add_header(key, self.headers[key])
            try:
                with urllib.request.urlopen(forward, timeout=30) as reply:
                    status, text = reply.status, reply.read().decode(errors="replace")
            except urllib.error.HTTPError as error:
                status, text = error.code, error.read().decode(errors="replace")
            headers = ()
            with server.lock:
                server.requests.append((time.time(), status, body, plain))
        self.answer(status, text, headers)


def stamps_in(plain):
    """The timestamps of the points in a line protocol body."""
    return {int(line.rsplit(" ", 1)[1]) for line in plain.decode().splitlines() if line}


def case_stand_in(ctx):
    """A stand-in with a small body limit (413: split and sent again), that refuses every body
    holding one record with 400 (the batch split down to that record: a warning, its range in the
    rejects file, on to the next, exit 1), asks for a pause with 429 and Retry-After (honoured) and
    answers 503, 408 and 500 once each (the batch sent again), in front of a real influxd."""
    engine = start_engine(ctx, "influxd", "stand-in")
    if engine is None:
        return
    state = os.path.join(ctx.scratch, "stand-in-state", "ship.state")
    os.makedirs(os.path.dirname(state), exist_ok=True)
    try:
        script = {6: (429, "too many requests", (("Retry-After", "3"),)),
                  9: (503, "service unavailable", ()), 11: (408, "request timeout", ()),
                  13: (500, "internal error", ())}
        bad = int(ctx.records[len(ctx.records) // 2].split()[1])
        with StandIn(engine, script=script, body_limit=48 * 1024, poison=b" %d\n" % bad) as stand_in:
            done = ship(["--state", state, "--batch-bytes", "131072", stand_in.url + "/write?db=sampler", ctx.history])
            requests = list(stand_in.requests)
        statuses = [r[1] for r in requests]
        print("stand-in: answers in order:", " ".join(map(str, statuses[:20])), "..." if len(statuses) > 20 else "")
        check(done.returncode == 1, f"a refused batch: exit {done.returncode}, not 1")
        check(all(statuses.count(code) == 1 for code in (429, 503, 408, 500)), f"the script ran: {statuses[:16]}")
        # The batch that holds the bad record is halved until that record goes alone.
        alone = [r for r in requests if r[1] == 400 and stamps_in(r[3]) == {bad}]
        check(len(alone) == 1, f"the bad record was sent alone once: {[len(stamps_in(r[3])) for r in requests if r[1] == 400]}")
        # A 5xx, 408 or 429 is the same batch sent again.
        for code in (429, 503, 408, 500):
            i = statuses.index(code)
            check(i + 1 < len(requests) and requests[i + 1][3] == requests[i][3],
                  f"after {code} the next request was not the same batch")
        check(413 in statuses, "no batch was larger than the stand-in's limit; the test's sizes are wrong")
        # The size that fitted is kept for the run: a 413 or two at the start, not one a batch.
        check(statuses.count(413) <= 3, f"{statuses.count(413)} answers 413 in {len(statuses)} requests")
        accepted = [r for r in requests if r[1] == 204]
        check(all(len(r[3]) <= 48 * 1024 for r in accepted), "a batch above the limit was taken")
        check(all(len(r[3]) <= 131072 for r in requests), "a batch larger than --batch-bytes was sent")
        refused = alone[0] if alone else next(r for r in requests if r[1] == 400)
        after_429 = [r for r in requests if r[1] == 429]
        if after_429:
            i = requests.index(after_429[0])
            if i + 1 < len(requests):
                waited = requests[i + 1][0] - after_429[0][0]
                check(waited >= 2.9, f"Retry-After: 3 honoured: the next request came {waited:.1f} s later")
        # The refused batch is named in a warning and in the rejects file beside the state; the
        # rest arrived once.
        lost = stamps_in(refused[3])
        warning = [line for line in done.stderr.splitlines() if "400" in line or "field type conflict" in line]
        check(warning, f"a warning names the server's answer: {done.stderr[-600:]}")
        rejects = state + ".rejected"
        text = open(rejects).read() if check(os.path.exists(rejects), "no rejects file beside the state") else ""
        print(f"stand-in: {os.path.basename(rejects)}: {text.strip()[:300]}")
        check(len(text.strip().splitlines()) == 1, "the rejects file holds one range")
        for stamp in (min(lost), max(lost)):
            check(iso(stamp)[:19] in text, f"the rejects file names the refused range's {iso(stamp)}: {text[:300]}")
        want = ctx.want("influxd", "influx")
        missing_ok = frozenset(k for k in want if k[2] in lost)
        exact(f"stand-in (413, 400 for {len(lost)} record, 429, 503, 408, 500)", want, *stored(engine), missing_ok=missing_ok)
    finally:
        engine.stop()


def case_wrong_url(ctx):
    """A URL that the engine refuses every request at with 400 (influxd's /write without db=,
    victoria-metrics' path with a trailing slash): one line with the URL and the engine's answer,
    status 1, nothing set aside, no state; --follow ends the same way, on its own."""
    rows = [("influxd", "/write", False, "database is required"),
            ("victoria-metrics", "/write/", False, "unsupported path"),
            ("victoria-metrics", "/write/", True, "unsupported path")]
    for kind, path, follow, answer in rows:
        name = f"wrong-{kind}{'-follow' if follow else ''}"
        engine = start_engine(ctx, kind, name)
        if engine is None:
            continue
        try:
            state = os.path.join(ctx.scratch, name + ".state")
            url = engine.url + path
            done = ship([*(["--follow"] if follow else []), "--state", state, url, ctx.history], timeout=120)
            what = f"{kind} {path}{' --follow' if follow else ''}"
            lines = done.stderr.splitlines()
            print(f"{what}: exit {done.returncode}: {done.stderr.strip()[:300]}")
            check(done.returncode == 1, f"{what}: exit {done.returncode}, not 1")
            check(len(lines) == 1 and "takes none of the records" in lines[0] and url in lines[0]
                  and answer in lines[0], f"{what}: one line with the URL and the answer: {done.stderr[-600:]}")
            check(not os.path.exists(state) and not os.path.exists(state + ".rejected"),
                  f"{what}: a state or a rejects file was written")
        finally:
            engine.stop()


def case_echo(ctx):
    """A stand-in that answers a refusal with the request's headers, the token among them: the
    token shows in no message and no file, whether the server takes the others (the record set
    aside) or none; a token file that every user may read is warned of once."""
    engine = start_engine(ctx, "influxd", "echo")
    if engine is None:
        return
    token = "t0ken-" + hashlib.sha256(os.urandom(16)).hexdigest()[:20]
    token_file = os.path.join(ctx.scratch, "echo-token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o644)
    bad = int(ctx.records[len(ctx.records) // 3].split()[1])
    try:
        for name, poison in [("one record", b" %d\n" % bad), ("every record", b"\n")]:
            state = os.path.join(ctx.scratch, f"echo-{name.replace(' ', '-')}.state")
            with StandIn(engine, token=token, poison=poison, echo=True) as stand_in:
                done = ship(["--state", state, "--token-file", token_file, stand_in.url + "/write?db=sampler",
                             ctx.history])
            kept = "".join(open(p).read() for p in (state, state + ".rejected") if os.path.exists(p))
            print(f"echo, {name}: exit {done.returncode}: {done.stderr.strip()[-300:]}")
            check(done.returncode == 1, f"echo, {name}: exit {done.returncode}, not 1")
            check(token not in done.stdout + done.stderr + kept, f"echo, {name}: the token shows")
            check("Authorization: (left out)" in (kept if name == "one record" else done.stderr),
                  f"echo, {name}: the server's answer is not shown cleaned")
            check(done.stderr.count("can be read by every user") == 1, f"echo, {name}: the token file's warning")
    finally:
        engine.stop()


def case_wide(ctx):
    """Records of 3,000 interfaces through a stand-in that takes at most 64 KiB a request, then
    16 KiB (less than a part of a record: 413, and the part cut by points): each record goes in
    parts of its own time, none above the limit, every interface there once with its value, the
    record's other series once."""
    engine = start_engine(ctx, "victoria-metrics", "wide")
    if engine is None:
        return
    t0 = int(ctx.records[0].split()[1])
    records = [lib.record(t0 + n * 10_000, (10 * n, 20 * n, 0, 1000 * n),
                          {"if%04d" % i: [n * 100 + i + k for k in range(16)] for i in range(3000)}) for n in range(3)]
    try:
        for limit in (64, 16):
            host = f"wide-{limit}"
            folder = os.path.join(ctx.scratch, host + "-history")
            state = os.path.join(ctx.scratch, host + ".state")
            save_history(folder, records, at_least=1)
            with StandIn(engine, body_limit=limit * 1024) as stand_in:
                done = ship(["--state", state, "--host", host, "--batch-bytes", "64k",
                             stand_in.url + "/api/v1/import/prometheus", folder])
                requests = list(stand_in.requests)
            taken = [r for r in requests if r[1] == 204]
            check(done.returncode == 0, f"{host}: exit {done.returncode}: {done.stderr[-300:]}")
            check(all(r[1] in (204, 413) for r in requests) and (limit == 16 or len(taken) == len(requests)),
                  f"{host}: answers {sorted(set(r[1] for r in requests))}")
            check(all(len(r[3]) <= limit * 1024 for r in taken), f"{host}: a request above the limit")
            stamps = [{line.rsplit(" ", 1)[1] for line in r[3].decode().splitlines() if line and line[0] != "#"}
                      for r in taken]
            check(len(taken) > 3 * 40 and sum(len(x) > 1 for x in stamps) <= 2,
                  f"{host}: {len(taken)} requests, {sum(len(x) > 1 for x in stamps)} of more than one time")
            series = engine.export('{__name__="sampler_network_receive_bytes_total",host="%s"}' % host)
            counts = {len(x["values"]) for x in series}
            values_ok = all(v == 100 * n + int(x["metric"]["device"][2:])
                            for x in series for n, v in enumerate(x["values"]))
            check(len(series) == 3000 and counts == {3} and values_ok,
                  f"{host}: {len(series)} interfaces, points each {counts}, values right: {values_ok}")
            total = engine.export('{__name__="sampler_records_total",host="%s"}' % host)
            check(len(total) == 1 and total[0]["values"] == [1, 2, 3], f"{host}: sampler_records_total {total}")
            print(f"{host}: 3 records of 3000 interfaces in {len(taken)} requests of at most {limit} KiB, "
                  f"{len(requests) - len(taken)} answered 413")
        # Remote write, records of a dozen interfaces, whole and many a batch: a record that would
        # take a batch past its limit begins the next, its series' labels paid for there, so that
        # no request is larger than --batch-bytes.
        host = "wide-remote-write"
        folder = os.path.join(ctx.scratch, host + "-history")
        state = os.path.join(ctx.scratch, host + ".state")
        dozen = [lib.record(t0 + n * 10_000, (10 * n, 20 * n, 0, 1000 * n),
                            {"if%02d" % i: [n * 100 + i + k for k in range(16)] for i in range(12)}) for n in range(120)]
        save_history(folder, dozen, at_least=1)
        with StandIn(engine, body_limit=64 * 1024) as stand_in:
            done = ship(["--state", state, "--host", host, "--batch-bytes", "64Ki",
                         stand_in.url + "/api/v1/write", folder])
            requests = list(stand_in.requests)
        sizes = [len(r[3]) for r in requests]
        check(done.returncode == 0 and len(requests) > 2 and all(r[1] == 204 for r in requests)
              and all(0 < size <= 64 * 1024 for size in sizes),
              f"{host}: exit {done.returncode}, answers {[r[1] for r in requests]}, sizes {sizes}: {done.stderr[-300:]}")
        series = engine.export('{__name__="sampler_network_receive_bytes_total",host="%s"}' % host)
        check(len(series) == 12 and all(len(x["values"]) == 120 for x in series),
              f"{host}: {len(series)} interfaces, points each {sorted({len(x['values']) for x in series})}")
        print(f"{host}: 120 records of 12 interfaces in {len(requests)} requests of {min(sizes)} to {max(sizes)} "
              "bytes, none above 64 KiB")
    finally:
        engine.stop()


def case_kill_loop(ctx):
    """sample-ship killed with SIGKILL at random moments and started again, many times: once it
    finishes every point is there with its value (the running totals across the wrap and the
    reboot included), and no batch that the server acknowledged before the last state was sent
    again more often than there were kills."""
    engine = start_engine(ctx, "victoria-metrics", "killed")
    if engine is None:
        return
    state = os.path.join(ctx.scratch, "killed.state")
    kills, finished, rng = 0, False, lib.seeded("sample-ship kill loop")
    try:
        with StandIn(engine, delay=0.05) as stand_in:
            for _ in range(int(os.environ.get("SHIP_KILLS", "60"))):
                shipper = subprocess.Popen([SHIP, "--host", HOST, "--state", state, "--batch-bytes", "16384",
                                            stand_in.url + "/write", ctx.history],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
                time.sleep(rng.uniform(0, 0.4))
                if shipper.poll() is None:
                    shipper.kill()
                    kills += 1
                shipper.wait(30)
                if shipper.returncode == 0:
                    finished = True
                    break
            if not finished:
                done = ship(["--state", state, stand_in.url + "/write", ctx.history])
                check(done.returncode == 0, f"the last run: exit {done.returncode}: {done.stderr[-500:]}")
            requests = list(stand_in.requests)
        acked = [hashlib.sha256(r[3]).hexdigest() for r in requests if r[1] // 100 == 2]
        again = len(acked) - len(set(acked))
        points = {}
        for r in requests:
            if r[1] // 100 == 2:
                for line in r[3].decode().splitlines():
                    points[line] = points.get(line, 0) + 1
        twice = sum(1 for n in points.values() if n > 1)
        print(f"kill loop: {kills} kills, {len(acked)} batches acknowledged, {again} of them sent again, "
              f"{twice} lines sent more than once")
        check(kills > 0, "the kill loop never killed sample-ship while it shipped")
        check(again <= kills, f"{again} acknowledged batches sent again after {kills} kills")
        exact(f"sample-ship killed {kills} times", ctx.want("victoria-metrics", "influx"), *stored(engine))
    finally:
        engine.stop()


def case_kill_follow(ctx):
    """sample-ship --follow killed with SIGKILL at random moments while the recorder appends,
    across the days' ends, and started again each time: every point arrives, once."""
    engine = start_engine(ctx, "victoria-metrics", "killed-follow")
    if engine is None:
        return
    folder = os.path.join(ctx.scratch, "killed-follow-history")
    state = os.path.join(ctx.scratch, "killed-follow.state")
    rng = lib.seeded("sample-ship --follow kill loop")
    appender = Appender(folder, ctx.records)
    kills = 0
    try:
        appender.append(10)
        while appender.sent < len(ctx.records):
            shipper = subprocess.Popen([SHIP, "--follow", "--host", HOST, "--state", state, "--batch-bytes", "8192",
                                        engine.url + "/api/v1/import/prometheus", folder],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            for _ in range(rng.randint(1, 4)):
                appender.append(rng.randint(1, 20))
                time.sleep(rng.uniform(0, 0.1))
            shipper.kill()
            shipper.wait(30)
            kills += 1
        follower = subprocess.Popen([SHIP, "--follow", "--host", HOST, "--state", state,
                                     engine.url + "/api/v1/import/prometheus", folder],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
        try:
            want = ctx.want("victoria-metrics", "prometheus")
            exact(f"sample-ship --follow killed {kills} times while the recorder wrote", want,
                  *wait_stored(engine, want, 120))
        finally:
            follower.terminate()
            follower.wait(30)
    finally:
        appender.close()
        engine.stop()


def make_ca(folder):
    """A CA of the test's own and a certificate for 127.0.0.1 that it signed; and a second CA."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=sampler test {ca}",
            "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "server.pem")
    return {name: os.path.join(folder, name) for name in ("ca.pem", "other-ca.pem", "server.pem", "server.key")}


def case_token_https(ctx):
    """The token file's token in the Authorization header and nowhere else; https verified
    against --ca, and a certificate that does not verify refused, never a fallback."""
    if shutil.which("openssl") is None:
        return lib.missing("openssl")
    engine = start_engine(ctx, "influxd", "secure")
    if engine is None:
        return
    files = make_ca(os.path.join(ctx.scratch, "tls"))
    token = "t0ken-" + hashlib.sha256(os.urandom(16)).hexdigest()[:20]
    token_file = os.path.join(ctx.scratch, "tls", "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o600)
    state = os.path.join(ctx.scratch, "tls", "ship.state")
    try:
        with StandIn(engine, token=token) as stand_in:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(files["server.pem"], files["server.key"])
            stand_in.socket = context.wrap_socket(stand_in.socket, server_side=True)
            stand_in.tls = True
            url = stand_in.url + "/write?db=sampler"
            # A certificate that does not verify: against the system's CAs, and against another CA.
            # A certificate that does not verify ends the run, the records kept to send.
            for name, extra in [("the system's CAs", []), ("another CA", ["--ca", files["other-ca.pem"]])]:
                done = ship(["--state", state, "--token-file", token_file, *extra, url, ctx.history], timeout=60)
                check(done.returncode not in (0, None), f"{name}: an unverified certificate gave exit {done.returncode}")
                check("certificate" in done.stderr, f"{name}: no warning names the certificate: {done.stderr[:300]}")
                check(token not in done.stdout + done.stderr, f"{name}: the token appears in the output")
                print(f"https with {name}: exit {done.returncode}: {done.stderr.strip().splitlines()[-1][:200]}")
            check(not any(r[1] // 100 == 2 for r in stand_in.requests), "a batch went through an unverified connection")
            # A wrong token: refused (401), the token never named.
            wrong = os.path.join(ctx.scratch, "tls", "wrong-token")
            with open(wrong, "w") as f:
                f.write("not-the-token\n")
            done = ship(["--state", state, "--token-file", wrong, "--ca", files["ca.pem"], url, ctx.history], timeout=60)
            check(done.returncode != 0, f"a wrong token: exit {done.returncode}")
            check("not-the-token" not in done.stderr, "the wrong token appears in the error")
            check("401" in done.stderr, f"a wrong token: the warning names the answer: {done.stderr[-300:]}")
            check(not os.path.exists(state + ".rejected"), "a wrong token made records rejected for good")
            # The right token with --ca, from the state the failed runs left: everything arrives,
            # and the token shows nowhere.
            before = len(stand_in.requests)
            shipper = subprocess.Popen([SHIP, "--host", HOST, "--state", state, "--token-file", token_file,
                                        "--ca", files["ca.pem"], url, ctx.history],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
            seen = []
            try:
                with open(f"/proc/{shipper.pid}/cmdline", "rb") as f:
                    seen.append(f.read())
                with open(f"/proc/{shipper.pid}/environ", "rb") as f:
                    seen.append(f.read())
            except OSError:
                pass
            out, err = shipper.communicate(timeout=300)
            check(shipper.returncode == 0, f"https with --ca and the token: exit {shipper.returncode}: {err[-500:]}")
            check(not any(token.encode() in s for s in seen) and token not in out + err,
                  "the token appears on the command line, in the environment or in the output")
            check(all(r[1] // 100 == 2 for r in stand_in.requests[before:]), "the right token was refused")
        exact("https with --ca and a token", ctx.want("influxd", "influx"), *stored(engine))
    finally:
        engine.stop()


def case_damaged(ctx):
    """A damaged record in the middle of a saved day costs only itself: sample-ship skips it with
    the note sample-view gives, ships the rest exactly, and ends with status 1."""
    engine = start_engine(ctx, "influxd", "damaged")
    if engine is None:
        return
    folder = os.path.join(ctx.scratch, "damaged-history")
    records = list(ctx.records)
    records[300] = records[300].replace("120 ", "120 x", 1)
    save_history(folder, records[:300], at_least=1)
    days = sorted(f for f in os.listdir(folder) if f.endswith(".stream"))
    with open(os.path.join(folder, days[-1]), "a") as f:   # damaged on the disk, after it was saved
        f.write(records[300])
    save_history(folder, records[301:], at_least=1)
    try:
        view = subprocess.run([VIEW, "--influx", folder], capture_output=True, text=True, env=ENV)
        done = ship(["--state", os.path.join(ctx.scratch, "damaged.state"), engine.url + "/write?db=sampler", folder])
        check(done.returncode == 1, f"a damaged record: exit {done.returncode}: {done.stderr[-300:]}")
        note = [line.split(": ", 1)[1] for line in view.stderr.splitlines() if "record skipped" in line]
        shipped = [line.split(": ", 1)[1] for line in done.stderr.splitlines() if "record skipped" in line]
        check(note and note == shipped, f"the notes differ: sample-view {note}, sample-ship {shipped}")
        print(f"damaged: sample-view and sample-ship both say {note}")
        exact("a damaged record in a day", expected_influx(folder, "influxd"), *stored(engine))
    finally:
        engine.stop()


def case_retention(ctx):
    """Days that retention removed with their summaries before they were shipped: a warning names
    them, the run ends with status 1, and every point of the days left is there."""
    engine = start_engine(ctx, "influxd", "retention")
    if engine is None:
        return
    folder = os.path.join(ctx.scratch, "retention-history")
    state = os.path.join(ctx.scratch, "retention.state")
    day_of = [time.strftime("%Y-%m-%d", time.gmtime(int(r.split()[1]) // 1000)) for r in ctx.records]
    days = sorted(set(day_of))
    first = day_of.index(days[0]) + 20
    try:
        save_history(folder, ctx.records[:first], at_least=1)
        done = ship(["--state", state, engine.url + "/write?db=sampler", folder])
        check(done.returncode == 0, f"the first day's start: exit {done.returncode}: {done.stderr[-300:]}")
        save_history(folder, ctx.records[first:])
        for f in os.listdir(folder):   # as --keep 1 removes them
            if f.startswith(tuple(days[:-1])):
                os.unlink(os.path.join(folder, f))
        done = ship(["--state", state, engine.url + "/write?db=sampler", folder])
        print(f"retention: exit {done.returncode}: {done.stderr.strip()[:300]}")
        # The days lost as a range: from the first to the day shipping goes on at; a loss is status 1.
        check(done.returncode == 1 and days[0] in done.stderr and days[-1] in done.stderr and "lost" in done.stderr,
              f"the warning does not name the days lost, {days[0]} to {days[-2]}: {done.stderr[-300:]}")
        # The interfaces and channels of the day left, as sample-view gives them (the CPU totals
        # go on from the state, which a folder of one day cannot know).
        want = {k: v for k, v in expected_influx(folder, "influxd").items() if not k[0].startswith("sampler_cpu")}
        got = {k: v for k, v in stored(engine)[0].items() if k[2] >= min(k2[2] for k2 in want)}
        exact(f"shipping after {', '.join(days[:-1])} were removed", want,
              {k: v for k, v in got.items() if not k[0].startswith("sampler_cpu")}, [])
    finally:
        engine.stop()


def readme_recipe(engine):
    """The lines of the README's recipe for an engine, as written."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    block = open(readme).read().split(f"<!-- ship recipe {engine} -->\n", 1)[1].split("<!-- end -->", 1)[0]
    return [line[4:] for line in block.splitlines()]


def recipe_flags(lines, substitutions):
    """The server's flags from the recipe's ARGS line, with the test's own port and folder."""
    args = shlex.split(next(line for line in lines if line.startswith("ARGS="))[len("ARGS="):])[0].split()
    out = []
    for a in args:
        for prefix, replacement in substitutions.items():
            if a.startswith(prefix):
                a = prefix + replacement
        out.append(a)
    return out


def case_recipes(ctx):
    """The README's "Many hosts" recipes as written, against the real servers: only the server's
    address, its data folder and the host's folders are the test's own. Each ships the history
    once, then again from nothing (as after a crash between the server's answer and the state):
    every point is there once. VictoriaMetrics without its deduplication flag keeps the copies,
    which is why the recipe sets it."""
    for kind in ["victoria-metrics", "influxd", "prometheus"]:
        if not lib.installed(kind):
            lib.missing(kind)
            continue
        lines = readme_recipe(kind)
        folder = os.path.join(ctx.scratch, f"recipe-{kind}")
        if kind == "victoria-metrics":
            flags = recipe_flags(lines, {"-storageDataPath=": "{data}", "-httpListenAddr=": "127.0.0.1:{port}"})
            engine = lib.Engine(kind, folder, args=flags)
        elif kind == "prometheus":
            flags = recipe_flags(lines, {"--web.listen-address=": "127.0.0.1:{port}"})
            start = lines.index(next(line for line in lines if "prometheus.yml" in line)) + 1
            config = []
            for line in lines[start:]:
                if line.startswith("#"):
                    break
                config.append(line)
            engine = lib.Engine(kind, folder, args=flags + ["--storage.tsdb.path={data}"],
                                    config="\n".join(config) + "\n")
        else:
            engine = lib.Engine(kind, folder)
        engine.start()
        try:
            address = {"victoria-metrics": "metrics.example:8428", "influxd": "metrics.example:8086",
                       "prometheus": "metrics.example:9090"}[kind]
            state = os.path.join(folder, "state")
            commands = [line.replace(address, f"127.0.0.1:{engine.port}").replace("/var/lib/samplers", ctx.history)
                        .replace("/var/lib/sampler-ship/state", state)
                        for line in lines if line and not line.startswith(("#", "ARGS=", " ", "storage:"))]
            env = {**ENV, "PATH": os.path.dirname(os.path.abspath(SHIP)) + ":" + os.environ["PATH"]}
            for attempt in ["as written", "again from nothing"]:
                if attempt != "as written":
                    os.unlink(state)
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", "\n".join(commands)],
                                      capture_output=True, text=True, env=env)
                check(done.returncode == 0, f"the {kind} recipe {attempt}: {done.returncode} {done.stderr[-500:]}")
                expectation = "influx" if "/write?" in commands[-1] else "prometheus"
                want = ctx.want(kind, expectation, "web1")
                exact(f"the {kind} recipe, shipped {attempt}", want, *wait_stored(engine, want, host="web1"))
        finally:
            engine.stop()
    if lib.installed("prometheus"):
        # Without the window: a second host's backlog, older than the first host's newest
        # samples by more than an hour, is refused.
        engine = lib.Engine("prometheus", os.path.join(ctx.scratch, "no-window"),
                                args=["--web.listen-address=127.0.0.1:{port}", "--web.enable-remote-write-receiver",
                                      "--storage.tsdb.path={data}"]).start()
        try:
            url = engine.url + "/api/v1/write"
            first = ship(["--state", os.path.join(ctx.scratch, "no-window", "first"), url, ctx.history])
            second = subprocess.run([SHIP, "--host", "web2", "--state", os.path.join(ctx.scratch, "no-window", "second"),
                                     url, ctx.history], capture_output=True, text=True, timeout=300, env=ENV)
            check(first.returncode == 0, f"prometheus without the window, the first host: {first.stderr[-300:]}")
            os.unlink(os.path.join(ctx.scratch, "no-window", "first"))
            again = ship(["--state", os.path.join(ctx.scratch, "no-window", "first"), url, ctx.history])
            check(again.returncode != 0, "prometheus without out_of_order_time_window took old batches again")
            print(f"prometheus without out_of_order_time_window, the first host's batches sent again: exit "
                  f"{again.returncode}: {again.stderr.strip().splitlines()[0][:200] if again.stderr.strip() else ''}")
            check(second.returncode != 0, "prometheus without out_of_order_time_window took a second host's backlog")
            print(f"prometheus without out_of_order_time_window, a second host's backlog: exit {second.returncode}: "
                  f"{second.stderr.strip().splitlines()[0][:200] if second.stderr.strip() else ''}")
        finally:
            engine.stop()
    if lib.installed("victoria-metrics"):
        engine = start_engine(ctx, "victoria-metrics", "no-dedup", dedup=False)
        try:
            url = engine.url + "/api/v1/import/prometheus"
            for _ in range(2):
                ship(["--state", os.path.join(ctx.scratch, "no-dedup", "state"), url, ctx.history])
                os.unlink(os.path.join(ctx.scratch, "no-dedup", "state"))
            got, twice = stored(engine)
            check(len(twice) > 0, "victoria-metrics without -dedup.minScrapeInterval kept no second copy")
            print(f"victoria-metrics without -dedup.minScrapeInterval: {len(twice)} of {len(got)} points stored twice")
        finally:
            engine.stop()


# Names that need escaping, as bytes: two that one engine used to merge (a final backslash and the
# text of its escape), escapes' own texts, controls and bytes that are not UTF-8.
HOSTILE_NAMES = [b"tail\\", b"tail\\x5c", b"tail\\\\", b"x\\,y", b"x,y", b"x\\\\,y", b"e=f",
                 b"e\\=f", b"back\\slash", b"\x1b[2J", b"\\x1b[2J", b"\xff\xfe", b"\\xff\\xfe", b'a"b', "gr\u00fc\u00dfe".encode()]


def case_names(ctx):
    """Names that need escaping, shipped as line protocol to influxd and to victoria-metrics: both
    hold the same tag values, one for each name; the channel states are there as numbers in both."""
    folder = os.path.join(ctx.scratch, "names-history")
    start = history_start()
    records = []
    for n in range(3):
        lines = [b"120 %d %d 20 0 400" % (start + n * STEP_MS, 10 + n), b"ippp0:%s " % [b"OFFLINE", b"TRYING", b"ONLINE"][n]]
        lines += [name + b": " + b" ".join(b"%d" % (n * 100 + k) for k in range(16)) for name in HOSTILE_NAMES]
        records.append(b"\n".join(lines) + b"\n#\n")
    subprocess.run([VIEW, "--save", folder], input=b"".join(records), check=True, env=ENV)
    held = {}
    for kind, path in [("influxd", "/write?db=sampler"), ("victoria-metrics", "/write")]:
        engine = start_engine(ctx, kind, f"names-{kind}")
        if engine is None:
            continue
        try:
            done = ship(["--state", os.path.join(ctx.scratch, f"names-{kind}.state"), engine.url + path, folder])
            check(done.returncode == 0, f"names to {kind}: exit {done.returncode}: {done.stderr[-500:]}")
            if kind == "influxd":
                result = engine.influx_query('SHOW TAG VALUES FROM "sampler_net" WITH KEY = "interface"')
                names = {value for _, value in result["results"][0]["series"][0]["values"]}
                rows = engine.influx_query('SELECT "state_number" FROM "sampler_isdn"')["results"][0]["series"][0]
                states = [row[1] for row in rows["values"]]
            else:
                engine.flush()
                names = set(json.loads(lib.fetch(engine.url + "/api/v1/label/interface/values?start=0"))["data"])
                series = engine.export("sampler_isdn_state_number")[0]
                states = [int(v) for v in series["values"]]
            check(len(names) == len(HOSTILE_NAMES), f"{kind}: {len(HOSTILE_NAMES)} names are held as {len(names)} "
                  f"tag values: {sorted(names)}")
            check(states == [1, 2, 3], f"{kind}: the channel's states are held as {states}, not 1, 2, 3")
            held[kind] = names
        finally:
            engine.stop()
    if len(held) == 2:
        check(held["influxd"] == held["victoria-metrics"], "influxd and victoria-metrics hold different names: "
              f"{sorted(held['influxd'] ^ held['victoria-metrics'])}")
        print(f"{len(HOSTILE_NAMES)} names held alike by influxd and victoria-metrics: {sorted(held['influxd'])}")


def case_filters(ctx):
    """--interface and --exclude as sample-view takes them: the series of the interfaces left out
    are not sent, in any format; every other point is."""
    engine = start_engine(ctx, "victoria-metrics", "filters")
    if engine is None:
        return
    try:
        for path, label in [("/api/v1/import/prometheus", "device"), ("/write", "interface")]:
            host = "filters" + path.replace("/", "-")
            done = ship(["--host", host, "--exclude", "wlan*", "--exclude", "back*", "--interface", "*", "--state",
                         os.path.join(ctx.scratch, f"filters{path.replace('/', '-')}.state"), engine.url + path, ctx.history])
            check(done.returncode == 0, f"--exclude, {path}: exit {done.returncode}: {done.stderr[-500:]}")
            lib.fetch(engine.url + "/internal/force_flush")
            query = urllib.parse.urlencode({"match[]": '{host="%s"}' % host, "start": 0})
            names = set(json.loads(lib.fetch(engine.url + f"/api/v1/label/{label}/values?" + query))["data"])
            want = {n for n in NAMES if not n.startswith("back")}
            # Each format's value of a backslash: \x5c in a tag, doubled in a label.
            want = {n.replace("\\", "\\x5c" if label == "interface" else "\\\\") for n in want}
            check(names == want, f"--exclude 'wlan*' --exclude 'back*', {path}: the engine holds {sorted(names)}")
        # A pattern that matches no interface is said, as sample-view says it.
        done = ship(["--host", "filters-slip", "--exclude", "nothing*", "--state", os.path.join(ctx.scratch, "filters-slip.state"),
                     engine.url + "/api/v1/import/prometheus", ctx.history])
        check(done.returncode == 0 and "sample-ship: --exclude nothing*: no interface of the stream matches" in done.stderr,
              f"--exclude 'nothing*': exit {done.returncode}, not said: {done.stderr[-300:]}")
    finally:
        engine.stop()


def case_progress(ctx):
    """On a terminal, the progress while the backlog drains (records, days left, rate), taken off
    again before the result line."""
    engine = start_engine(ctx, "victoria-metrics", "progress")
    if engine is None:
        return
    try:
        command = [SHIP, "--host", HOST, "--batch-bytes", "16k", "--state", os.path.join(ctx.scratch, "progress.state"),
                   engine.url + "/api/v1/import/prometheus"]
        status, out = lib.on_terminal(command + [ctx.history], b"", env=ENV, stdin=True, stderr=True)
        check(status == 0, f"progress: exit {status}: {out[-300:]}")
        check(re.search(r"\r\d+ records? sent, \d+ days? left, \d+ records/s\x1b\[K", out) is not None,
              f"progress: no records, days left and rate on the terminal: {out[:300]!r}")
        check(re.search(r"\r\x1b\[Ksample-ship: %d records, [^\r\n]*\r\n$" % len(ctx.records), out) is not None,
              f"progress: not taken off before the result line: {out[-300:]!r}")
    finally:
        engine.stop()


# Each engine with the URL written to and the query URL that --verify is given.
VERIFY_TARGETS = [
    ("victoria-metrics", "/api/v1/import/prometheus", "/api/v1/query", "prometheus"),
    ("influxd", "/write?db=sampler", "/query?db=sampler", "influx"),
    ("prometheus", "/api/v1/write", "/api/v1/query", "prometheus"),
]


def delete_series(engine):
    """eth0's received bytes deleted in the engine, as an operator would: False where the engine
    (Prometheus without its admin API) cannot."""
    if engine.kind == "victoria-metrics":
        match = urllib.parse.urlencode({"match[]": '{__name__="sampler_network_receive_bytes_total",device="eth0"}'})
        lib.fetch(engine.url + "/api/v1/admin/tsdb/delete_series?" + match, b"")
        return True
    if engine.kind == "influxd":
        engine.influx_query("""DROP SERIES FROM "sampler_net" WHERE "interface" = 'eth0'""")
        return True
    return False


def case_verify(ctx):
    """--verify and --repair: a stand-in drops one batch while it answers 204; --verify finds the
    records it lost (one range of each day it spans, status 1), --repair sends them again and the engine then holds
    every point once. A series deleted in the engine is found and repaired the same way."""
    for kind, path, query, expectation in VERIFY_TARGETS:
        engine = start_engine(ctx, kind, f"verify-{kind}")
        if engine is None:
            continue
        try:
            with StandIn(engine, script={1: (204, "", ())}) as stand_in:
                state = os.path.join(ctx.scratch, f"verify-{kind}.state")
                url = stand_in.url + path
                done = ship(["--state", state, "--batch-bytes", "256k", url, ctx.history])
                check(done.returncode == 0, f"verify, {kind}: shipping: exit {done.returncode}: {done.stderr[-300:]}")
                want = ctx.want(kind, expectation)
                got, _ = wait_stored(engine, want, timeout=5)
                lost = {k[2] for k in want if k not in got}
                check(len(lost) > 0, f"verify, {kind}: the stand-in's dropped batch lost nothing")
                verify = ship(["--state", state, "--verify", "--settle", "0", "--query-url", engine.url + query, url,
                               ctx.history])
                # The dropped batch is one run of records; a day file is its own range, so a batch
                # across midnight is missing in one range of each of its days.
                days = len({ms // 86_400_000 for ms in lost})
                summary = (f"sample-ship: {len(ctx.records)} records in 3 days; {len(lost)} missing in {days} "
                           f"{'range' if days == 1 else 'ranges'}\n")
                check(verify.returncode == 1 and verify.stdout.endswith(summary),
                      f"verify, {kind}: exit {verify.returncode}, not 1 with {summary!r}: {verify.stdout[-400:]} {verify.stderr[-300:]}")
                print(f"--verify, {kind}, after a batch dropped:\n{verify.stdout}", end="", flush=True)
                repair = ship(["--state", state, "--repair", url, ctx.history])
                check(repair.returncode == 0 and " 0 missing in 0 ranges\nsample-ship: " in repair.stdout,
                      f"verify, {kind}: --repair: exit {repair.returncode}: {repair.stdout[-400:]} {repair.stderr[-300:]}")
                exact(f"--repair, {kind}, after a batch dropped", want, *wait_stored(engine, want))
                if not delete_series(engine):
                    continue
                verify = ship(["--state", state, "--verify", "--settle", "0", url, ctx.history])
                check(verify.returncode == 1 and verify.stdout.count("none") == 0,
                      f"verify, {kind}: a deleted series is not found missing on each day: {verify.stdout[-500:]}")
                repair = ship(["--state", state, "--repair", url, ctx.history])
                check(repair.returncode == 0, f"verify, {kind}: --repair after a delete: exit {repair.returncode}: "
                      f"{repair.stdout[-400:]} {repair.stderr[-300:]}")
                exact(f"--repair, {kind}, after a series deleted", want, *wait_stored(engine, want))
        finally:
            engine.stop()


def case_resend(ctx):
    """--resend-rejected: a record that the server refuses with 400 (the batch halved down to it)
    is in the rejects file; sent again while the server still refuses it, its line stays (status
    1); once the server is mended, it is sent, its line taken out, the state not moved, and the
    engine holds every point once."""
    engine = start_engine(ctx, "influxd", "resend")
    if engine is None:
        return
    try:
        stamp = int(ctx.records[300].split()[1])
        with StandIn(engine, poison=b" %d\n" % stamp) as stand_in:
            state = os.path.join(ctx.scratch, "resend.state")
            url = stand_in.url + "/write?db=sampler"
            done = ship(["--state", state, "--batch-bytes", "256k", url, ctx.history])
            rejects = state + ".rejected"
            if not check(os.path.exists(rejects), f"resend: no rejects file: exit {done.returncode}: {done.stderr[-500:]}"):
                return
            with open(rejects) as f:
                lines = f.read().splitlines()
            check(done.returncode == 1 and len(lines) == 1 and "(1 record, " in lines[0],
                  f"resend: exit {done.returncode}, rejects {lines}")
            check(done.stdout.endswith(f"; 1 set aside in {rejects}\n"),
                  f"resend: the result line does not count the record set aside: {done.stdout!r}")
            again = ship(["--state", state, "--resend-rejected", url, ctx.history])
            with open(rejects) as f:
                check(again.returncode == 1 and f.read().splitlines() == lines,
                      f"resend, still refused: exit {again.returncode}, the rejects file changed: {again.stderr[-300:]}")
            with open(state) as f:
                before = f.read()
            stand_in.poison = None
            mended = ship(["--state", state, "--resend-rejected", url, ctx.history])
            check(mended.returncode == 0 and not os.path.exists(rejects),
                  f"resend, mended: exit {mended.returncode}, rejects left: {os.path.exists(rejects)}: {mended.stderr[-300:]}")
            check(mended.stdout.startswith("sample-ship: 1 record, "),
                  f"resend: the result line is {mended.stdout!r}, not 1 record")
            with open(state) as f:
                check(f.read() == before, "resend: the state moved")
            exact("--resend-rejected once the server is mended", ctx.want("influxd", "influx"), *stored(engine))
    finally:
        engine.stop()


DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "grafana", "samplers.json")


def grafana_queries(dashboard):
    """Every query of the dashboard: (what, PromQL as written, instant), the host variable's too."""
    queries = [(f"variable {v['name']}", v["definition"], True) for v in dashboard["templating"]["list"]
               if v["type"] == "query"]
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            queries.append((f"{panel['title']} {target['refId']}", target["expr"], target.get("instant", False)))
    return queries


def case_dashboard(ctx):
    """The Grafana dashboard's queries, as Grafana would send them for the history's time range,
    against Prometheus and VictoriaMetrics after the history is shipped: each answers with data."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    stamps = [int(r.split()[1]) for r in ctx.records]
    first, last = stamps[0] / 1000, stamps[-1] / 1000
    for kind, path in [("victoria-metrics", "/api/v1/import/prometheus"), ("prometheus", "/api/v1/write")]:
        engine = start_engine(ctx, kind, f"dashboard-{kind}")
        if engine is None:
            continue
        try:
            done = ship(["--state", os.path.join(ctx.scratch, f"dashboard-{kind}.state"), engine.url + path, ctx.history])
            check(done.returncode == 0, f"dashboard, {kind}: exit {done.returncode}: {done.stderr[-300:]}")
            wait_stored(engine, ctx.want(kind, "prometheus"))
            for what, expr, instant in grafana_queries(dashboard):
                if expr.startswith("label_values("):
                    metric, label = expr[len("label_values("):-1].split(", ")
                    query = urllib.parse.urlencode({"match[]": metric, "start": first, "end": last})
                    values = json.loads(lib.fetch(f"{engine.url}/api/v1/label/{label}/values?{query}"))["data"]
                    check(HOST in values, f"dashboard, {kind}, {what}: {values} holds not {HOST!r}")
                    continue
                promql = (expr.replace("$host", HOST).replace("$__rate_interval", "15m")
                          .replace("$__range", f"{int(last - first) + 1}s"))
                if instant:
                    query = urllib.parse.urlencode({"query": promql, "time": last})
                    result = json.loads(lib.fetch(engine.url + "/api/v1/query?" + query))["data"]["result"]
                    values = [float(r["value"][1]) for r in result]
                else:
                    query = urllib.parse.urlencode({"query": promql, "start": first, "end": last, "step": 900})
                    result = json.loads(lib.fetch(engine.url + "/api/v1/query_range?" + query))["data"]["result"]
                    values = [float(v) for r in result for _, v in r["values"]]
                finite = [v for v in values if v == v and abs(v) != float("inf")]
                check(len(finite) > 0, f"dashboard, {kind}, {what}: no data for {promql}")
                if what.startswith("Month to date") or what.startswith("Received"):
                    check(max(finite) > 0, f"dashboard, {kind}, {what}: nothing received in {finite[:5]}")
                if what.startswith("CPU shares"):
                    check(all(0 <= v <= 1 for v in finite), f"dashboard, {kind}, {what}: a share outside 0 to 1")
            print(f"dashboard, {kind}: {len(grafana_queries(dashboard))} queries answered with data", flush=True)
        finally:
            engine.stop()


CASES = {"engines": case_engines, "damaged": case_damaged, "retention": case_retention, "stopped": case_server_stopped, "frozen": case_server_frozen,
         "stand-in": case_stand_in, "wrong-url": case_wrong_url, "echo": case_echo, "wide": case_wide, "kill": case_kill_loop, "kill-follow": case_kill_follow, "https": case_token_https, "recipes": case_recipes,
         "names": case_names, "filters": case_filters,
         "progress": case_progress, "verify": case_verify, "resend": case_resend,
         "dashboard": case_dashboard}


def main():
    if not os.access(SHIP, os.X_OK):
        lib.missing("sample-ship (not built)")
        return
    chosen = sys.argv[3:] or list(CASES)
    scratch = tempfile.mkdtemp(prefix="sampler-ship-")
    try:
        ctx = Context(scratch)
        for name in chosen:
            print(f"== {name}", flush=True)
            CASES[name](ctx)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if not lib.FAILURES:
        print("all checks passed")
    lib.finish()


if __name__ == "__main__":
    main()
