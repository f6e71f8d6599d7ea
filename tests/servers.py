"""The real servers that the tests send to: influxd, victoria-metrics, prometheus and node_exporter,
each on 127.0.0.1 and a free port with its data in a scratch folder, stopped at the end. A server
can be stopped and started again on its port and folder, or frozen with SIGSTOP."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

REQUIRED = os.environ.get("SAMPLER_E2E_REQUIRED") is not None


def missing(tool):
    """A server that is not installed: a skip with a message, a failure where CI requires it."""
    if REQUIRED:
        print(f"FAIL: {tool} is required here")
        sys.exit(1)
    print(f"SKIP: {tool} is not installed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    and data, freeze() and thaw(); url is where it listens."""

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


def installed(kind):
    return shutil.which(kind) is not None
