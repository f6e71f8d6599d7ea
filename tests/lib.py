"""What the Python tests share: the check counter, SAMPLER_E2E_REQUIRED, the seed of a test of
chance moments, times in UTC, the record builder, the pseudo-terminal runner, headless Chromium,
the exposition parser, a sink that takes every POST, and the real servers that the tests send to (influxd, victoria-metrics, prometheus and
node_exporter), each on 127.0.0.1 and a free port with its data in a scratch folder, stopped at the
end. A server can be stopped and started again on its port and folder, or frozen with SIGSTOP.

A test script puts its folder first on sys.path and imports this module:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import lib  # noqa: E402"""
import calendar
import fcntl
import gzip
import http.server
import json
import os
import pty
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.parse
import urllib.request

# Set and not empty (CI sets it to 1): a test that cannot run here fails instead of skipping.
REQUIRED = bool(os.environ.get("SAMPLER_E2E_REQUIRED"))

FAILURES = []


def check(condition, what):
    """Counts a failed check and says what failed; the condition back, to chain on."""
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


def finish():
    """Ends the script: status 1 with the number of failed checks, or 0."""
    if FAILURES:
        print(f"{len(FAILURES)} checks failed", flush=True)
        sys.exit(1)
    sys.exit(0)


def missing(tool):
    """A tool that is not installed: a skip with a message, a failure where CI requires it."""
    if REQUIRED:
        print(f"FAIL: {tool} is required here", flush=True)
        sys.exit(1)
    print(f"SKIP: {tool} is not installed", flush=True)


def seeded(what):
    """A random generator for a test of chance moments: its seed from SAMPLER_TEST_SEED, or a
    new one, printed so that a failure can be run again exactly."""
    text = os.environ.get("SAMPLER_TEST_SEED")
    seed = int(text) if text else random.SystemRandom().randrange(2**32)
    print(f"{what}: seed {seed} (SAMPLER_TEST_SEED={seed} runs it again)", flush=True)
    return random.Random(seed)


def faketime_library():
    """libfaketime, which sets the clock that a program sees (a recorder's today its record's
    day), or None where it is not installed."""
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
        path = os.path.join(folder, "faketime", "libfaketimeMT.so.1")
        if os.path.exists(path):
            return path
    return None


def scratch(prefix):
    """A folder of the test's own, that no other test shares."""
    return tempfile.mkdtemp(prefix=prefix)


def utc_ms(text):
    """Milliseconds of a UTC time written 'YYYY-MM-DD HH:MM:SS' (or 'YYYY-MM-DD HH:MM')."""
    fields = tuple(int(x) for x in re.split("[- :]", text))
    fields += (0,) * (6 - len(fields))
    return calendar.timegm(fields + (0, 0, 0)) * 1000


def interface_line(name, counters):
    """An interface's line: counters are its 16 fields, or (rx bytes, rx packets, tx bytes, tx
    packets), or (rx bytes, tx bytes) with a packet for each 100 bytes."""
    if len(counters) == 2:
        rx, tx = counters
        return "%s: %d %d 0 0 0 0 0 0 %d %d 0 0 0 0 0 0" % (name, rx, rx // 100, tx, tx // 100)
    if len(counters) == 4:
        return "%s: %d %d 0 0 0 0 0 0 %d %d 0 0 0 0 0 0" % (name, *counters)
    return name + ": " + " ".join(map(str, counters))


def record(t, cpu, interfaces, channels="", hz=120):
    """A record as the samplers write it, as text: its time t in ms, the CPU counters (system,
    user, nice, idle), the ISDN channels' line and {name: counters} (see interface_line)."""
    lines = ["%d %d %d %d %d %d" % (hz, t, *cpu), channels]
    lines += [interface_line(name, counters) for name, counters in interfaces.items()]
    return "\n".join(lines) + "\n#\n"


def on_terminal(command, data=None, columns=80, rows=24, env=None, stdin=False, timeout=60, stderr=False):
    """What command writes to a pseudo-terminal of the given size: (its status, the output as
    text). data goes in a file named as its last argument (or on its standard input); with
    stderr, standard error is the terminal too; without data the command runs alone on the
    terminal, its standard input and error on it too. A command still running after timeout
    seconds is killed (status None)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    source = None
    if data is None:
        process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env)
    elif stdin:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=slave,
                                   stderr=slave if stderr else subprocess.DEVNULL, env=env)
    else:
        with tempfile.NamedTemporaryFile(delete=False) as source:
            source.write(data)
        process = subprocess.Popen([*command, source.name], stdout=slave,
                                   stderr=slave if stderr else subprocess.DEVNULL, env=env)
    os.close(slave)
    if data is not None and stdin:
        process.stdin.write(data)
        process.stdin.close()
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        status = None
    os.close(master)
    if source:
        os.unlink(source.name)
    return status, out.decode(errors="replace")


def chromium(scratch, *flags, timeout=120):
    """Headless Chromium with a profile in scratch and the given flags (a --screenshot, or
    --dump-dom and the page): its standard output, or None where Chromium is not installed."""
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        return None
    common = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--hide-scrollbars",
              f"--user-data-dir={os.path.join(scratch, 'profile')}"]
    if os.geteuid() == 0:
        common.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    done = subprocess.run([binary, *common, *flags], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=timeout, check=True)
    return done.stdout.decode(errors="replace")


def parse_exposition(text):
    """Samples of a Prometheus exposition: {(name, frozenset of labels): value}, label values
    unescaped."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, labels = series, {}
        if "{" in series:
            name, rest = series.split("{", 1)
            rest = rest[:-1]
            while rest:
                key, rest = rest.split('="', 1)
                chars, i = [], 0
                while rest[i] != '"':
                    if rest[i] == "\\":
                        i += 1
                        chars.append({"n": "\n"}.get(rest[i], rest[i]))
                    else:
                        chars.append(rest[i])
                    i += 1
                labels[key] = "".join(chars)
                rest = rest[i + 1:].lstrip(",")
        samples[(name, frozenset(labels.items()))] = float(value)
    return samples


# --- the real servers ----------------------------------------------------------------------

def installed(kind):
    return shutil.which(kind) is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServedInThread:
    """A socketserver that, as a context, serves in a thread of its own, and is shut down and
    closed on leaving it: the tests' own HTTP servers."""

    def __enter__(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()


class Sink(ServedInThread, http.server.ThreadingHTTPServer):
    """A server on 127.0.0.1 and a free port that answers 204 to every POST and keeps the bodies
    (uncompressed where they came compressed with gzip) in the order they came; with it, as a
    context, it serves in a thread of its own."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SinkHandler)
        self.bodies = []
        self.lock = threading.Lock()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class SinkHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        with self.server.lock:
            self.server.bodies.append(body)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


def fetch(url, data=None, timeout=60):
    """The body of a GET (or of a POST of data)."""
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=timeout) as reply:
        return reply.read()


def wait_http(url, server, timeout=30):
    """True once url answers; False when the server ended first (its port was taken)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if server.poll() is not None:
            return False
        try:
            with urllib.request.urlopen(url, timeout=2):
                return True
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{url} did not answer")


def serve(start, url, ports=1, tries=5):
    """A server on free ports: start(*ports) starts it, url(*ports) answers once it is up. A port
    found free can be taken by another process before the server binds it; the server then ends
    at once, and it is started again on other ports. Returns the process and its ports."""
    for _ in range(tries):
        chosen = [free_port() for _ in range(ports)]
        server = start(*chosen)
        if wait_http(url(*chosen), server):
            return server, chosen
        server.wait(10)
    raise RuntimeError(f"no server came up in {tries} tries")


def stop(process, timeout=20):
    """SIGTERM, and SIGKILL where it does not end in time; a frozen process is thawed first."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGCONT)
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)


INFLUX_CONFIG = """reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{dir}/meta"
[data]
  dir = "{dir}/data"
  wal-dir = "{dir}/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:{port}"
  log-enabled = false
  max-row-limit = 0
[monitor]
  store-enabled = false
[subscriber]
  enabled = false
[continuous_queries]
  enabled = false
"""


def start_influx(folder):
    """A real influxd with its data in folder, on free ports: the process and its HTTP port."""
    os.makedirs(folder, exist_ok=True)
    config = os.path.join(folder, "influxdb.conf")

    def start(port, rpc):
        with open(config, "w") as f:
            f.write(INFLUX_CONFIG.format(dir=folder, port=port, rpc=rpc))
        return subprocess.Popen([shutil.which("influxd"), "run", "-config", config], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env={**os.environ, "INFLUXDB_DATA_QUERY_LOG_ENABLED": "false"})

    server, (port, _) = serve(start, lambda port, rpc: f"http://127.0.0.1:{port}/ping", ports=2)
    return server, port


class Engine:
    """One engine on its own port and folder: start(), stop() and start() again on the same port
    and data, freeze() and thaw(); url is where it listens. Its queries see every point it took
    in: victoria-metrics is asked to flush first."""

    def __init__(self, kind, folder, **options):
        self.kind, self.folder, self.options = kind, folder, options
        self.process, self.port = None, None
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "server.log"), "ab")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def command(self, port, rpc=None):
        data = os.path.join(self.folder, "data")
        if "args" in self.options:
            # Flags as a recipe gives them, with {port} and {data} for the test's own.
            args = [a.format(port=port, data=data) for a in self.options["args"]]
            if self.kind == "prometheus":
                config = os.path.join(self.folder, "prometheus.yml")
                with open(config, "w") as f:
                    f.write(self.options.get("config", ""))
                args.append(f"--config.file={config}")
            return [shutil.which(self.kind), *args]
        if self.kind == "victoria-metrics":
            command = [shutil.which("victoria-metrics"), f"-httpListenAddr=127.0.0.1:{port}", f"-storageDataPath={data}",
                       "-retentionPeriod=100y", "-search.latencyOffset=0s", "-search.disableCache"]
            if self.options.get("dedup", True):
                command.append("-dedup.minScrapeInterval=1ms")
            return command
        if self.kind == "prometheus":
            config = os.path.join(self.folder, "prometheus.yml")
            with open(config, "w") as f:
                # A backlog of days arrives after newer samples of other series: the window takes it.
                f.write("global:\n  scrape_interval: 1h\nstorage:\n  tsdb:\n    out_of_order_time_window: 30d\n")
            return [shutil.which("prometheus"), f"--config.file={config}", f"--storage.tsdb.path={data}",
                    f"--web.listen-address=127.0.0.1:{port}", "--web.enable-remote-write-receiver"]
        if self.kind == "influxd":
            config = os.path.join(self.folder, "influxdb.conf")
            with open(config, "w") as f:
                f.write(INFLUX_CONFIG.format(dir=self.folder, port=port, rpc=rpc))
            return [shutil.which("influxd"), "run", "-config", config]
        raise ValueError(self.kind)

    def ready_url(self, port, rpc=None):
        path = {"prometheus": "/-/ready", "influxd": "/ping"}.get(self.kind, "/health")
        return f"http://127.0.0.1:{port}{path}"

    def start(self):
        ports = 2 if self.kind == "influxd" else 1
        if self.port is None:
            self.process, self.ports = serve(
                lambda *ports: subprocess.Popen(self.command(*ports), stdout=self.log, stderr=self.log),
                self.ready_url, ports=ports)
            self.port = self.ports[0]
        else:
            self.process = subprocess.Popen(self.command(*self.ports), stdout=self.log, stderr=self.log)
            if not wait_http(self.ready_url(self.port), self.process, timeout=60):
                raise RuntimeError(f"{self.kind} did not come back on port {self.port}")
        return self

    def stop(self):
        stop(self.process)

    def freeze(self):
        self.process.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.process.send_signal(signal.SIGCONT)

    def flush(self):
        """victoria-metrics makes what it took in searchable at once, not within seconds."""
        if self.kind == "victoria-metrics":
            fetch(self.url + "/internal/force_flush")

    def export(self, match):
        """victoria-metrics' raw series that match a selector, flushed first: a list of
        {"metric", "values", "timestamps"}."""
        self.flush()
        body = urllib.parse.urlencode({"match[]": match}).encode()
        return [json.loads(line) for line in fetch(self.url + "/api/v1/export", body).decode().splitlines() if line]

    def influx_query(self, query, db="sampler"):
        """influxd's answer to an InfluxQL query, times in ms."""
        data = urllib.parse.urlencode({"q": query, "epoch": "ms", "db": db}).encode()
        return json.loads(fetch(self.url + "/query", data))


def start_engine(kind, folder, **options):
    """An engine started in folder (influxd with its database sampler), or None where it is not
    installed (a failure where CI requires it)."""
    if not installed(kind):
        missing(kind)
        return None
    engine = Engine(kind, folder, **options).start()
    if kind == "influxd":
        engine.influx_query("CREATE DATABASE sampler")
    return engine
