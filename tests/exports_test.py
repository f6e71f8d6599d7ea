#!/usr/bin/env python3
"""sample-view's exports against the real servers: node_exporter's textfile collector with
promtool's lint, and influxd. Each runs on 127.0.0.1 and a free port, with its data in a scratch
folder, and is stopped at the end."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import check, missing, parse_exposition, serve, start_influx  # noqa: E402

VIEW = sys.argv[1]


# The test stream: a CPU counter that wraps, an interface that appears and one that goes, an
# ISDN slot that changes state, and names with a quote, a backslash, a comma, an equals sign
# and UTF-8.
T0 = 1797588569355
NAMES = ['lo', 'a"b', 'back\\slash', 'c,d', 'e=f', 'gr\u00fc\u00dfe', 'tail\\', 'x\\,y']


def stored(name, backslash="\\\\"):
    """The name as a label value holds it: each backslash doubled, each control and each byte
    that is not UTF-8 as \\xHH, so that two names are never one."""
    raw = name.encode() if isinstance(name, str) else name
    out, i = [], 0
    while i < len(raw):
        for n in (4, 3, 2, 1):
            piece = raw[i:i + n]
            try:
                text = piece.decode("utf-8", errors="strict")
            except UnicodeDecodeError:
                continue
            if len(text) != 1:
                continue
            if text == "\\":
                out.append(backslash)
            elif ord(text) < 0x20 or ord(text) == 0x7f:
                out.append("\\x%02x" % ord(text))
            else:
                out.append(text)
            i += n
            break
        else:
            out.append("\\x%02x" % raw[i])
            i += 1
    return "".join(out)


def influx_stored(name):
    """A tag value as line protocol carries it: the same, but each backslash as \\x5c, which
    influxd and VictoriaMetrics store alike."""
    return stored(name, "\\x5c")


RECORDS = [
    # time, (system, user, nice, idle), channels, {name: (rx_bytes, tx_bytes)}
    (T0, (100, 4294967000, 0, 5000), "ippp0:OFFLINE ", {n: (1000 * (i + 1), 500 * (i + 1)) for i, n in enumerate(NAMES)}),
    (T0 + 15000, (150, 704, 0, 6000), "ippp0:TRYING ",
     {**{n: (2000 * (i + 1), 900 * (i + 1)) for i, n in enumerate(NAMES)}, "wlan0": (7, 8)}),
    (T0 + 30000, (210, 2704, 1, 7000), "ippp0:ONLINE ippp3:OFFLINE ",
     {n: (3000 * (i + 1), 1300 * (i + 1)) for i, n in enumerate(NAMES) if n != "c,d"}),
]
TRUE_CPU = [  # the running totals as ticks: the wrap of user counted as the 1,000 ticks it was
    (100, 4294967000, 0, 5000),
    (150, 4294968000, 0, 6000),
    (210, 4294970000, 1, 7000),
]
COLUMNS = ["rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed", "rx_multicast",
           "tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls", "tx_carrier", "tx_compressed"]
PROMETHEUS_COLUMNS = ["receive_bytes", "receive_packets", "receive_errs", "receive_drop", "receive_fifo",
                      "receive_frame", "receive_compressed", "receive_multicast", "transmit_bytes",
                      "transmit_packets", "transmit_errs", "transmit_drop", "transmit_fifo", "transmit_colls",
                      "transmit_carrier", "transmit_compressed"]


def columns_of(rx, tx):
    return [rx, rx // 100, 1, 2, 0, 0, 0, 3, tx, tx // 100, 4, 5, 0, 6, 0, 0]


def record_text(record):
    t, cpu, channels, interfaces = record
    counters = {name: columns_of(rx, tx) for name, (rx, tx) in interfaces.items()}
    return lib.record(t, cpu, counters, channels.rstrip("\n")).encode()


def expected_prometheus(n):
    t, cpu, channels, interfaces = RECORDS[n]
    samples = {}
    for mode, ticks in zip(["system", "user", "nice", "idle"], TRUE_CPU[n]):
        samples[("sampler_cpu_seconds_total", frozenset({("mode", mode)}))] = ticks / 100
    for name, (rx, tx) in interfaces.items():
        for metric, value in zip(PROMETHEUS_COLUMNS, columns_of(rx, tx)):
            samples[(f"sampler_network_{metric}_total", frozenset({("device", stored(name))}))] = float(value)
    for entry in channels.split():
        slot, state = entry[4:].rstrip(":").split(":")
        for s in ["OFFLINE", "TRYING", "ONLINE"]:
            samples[("sampler_isdn_channel_state", frozenset({("slot", slot), ("state", s)}))] = float(s == state)
    samples[("sampler_last_record_timestamp_seconds", frozenset())] = t / 1000
    samples[("sampler_records_total", frozenset())] = float(n + 1)
    return samples


def test_prometheus(scratch):
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    promtool = shutil.which("promtool")
    if exporter is None:
        return missing("prometheus-node-exporter")
    if promtool is None:
        return missing("promtool (package prometheus)")
    textfiles = os.path.join(scratch, "textfile")
    os.mkdir(textfiles)
    server, port = start_exporter(textfiles)
    try:
        prom = os.path.join(textfiles, "sampler.prom")
        view = subprocess.Popen([VIEW, "--prometheus", prom], stdin=subprocess.PIPE)
        for n, record in enumerate(RECORDS):
            view.stdin.write(record_text(record))
            view.stdin.flush()
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    with open(prom) as f:
                        text = f.read()
                    if f"sampler_records_total {n + 1}\n" in text:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.02)
            lint = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True)
            check(lint.returncode == 0, f"promtool check metrics on record {n + 1}: {lint.stdout + lint.stderr}")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as reply:
                scraped = reply.read().decode()
            if n == len(RECORDS) - 1:
                print("a scrape of the last record:")
                print("\n".join(line for line in scraped.splitlines()
                                if line.startswith(("sampler_cpu", "sampler_isdn", "sampler_network_receive_bytes",
                                                    "sampler_records", "node_textfile_scrape_error"))))
            samples = parse_exposition(scraped)
            check(samples.get(("node_textfile_scrape_error", frozenset())) == 0.0,
                  f"node_textfile_scrape_error after record {n + 1}")
            ours = {k: v for k, v in samples.items() if k[0].startswith("sampler_")}
            want = expected_prometheus(n)
            for key in sorted(set(ours) | set(want), key=str):
                check(ours.get(key) == want.get(key), f"record {n + 1}: {key}: scraped {ours.get(key)}, expected {want.get(key)}")
        view.stdin.close()
        check(view.wait(10) == 0, "sample-view --prometheus exit status")
        # The lock that keeps a second sample-view away stays; nothing else may.
        leftovers = [f for f in os.listdir(textfiles) if f not in ("sampler.prom", ".sampler.prom.lock")]
        check(not leftovers, f"temporary files left: {leftovers}")
        # Across the wrap, increase() of the export is the truth: 3,000 ticks of user time.
        check(TRUE_CPU[2][1] - TRUE_CPU[0][1] == 3000, "the wrap as counted")
    finally:
        server.terminate()
        server.wait(10)
    print("prometheus: node_exporter scraped every record, promtool clean")


def start_exporter(textfiles):
    """A real node_exporter with only its textfile collector, on a free port: the process and the port."""
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    server, (port,) = serve(
        lambda port: subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                                       "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        lambda port: f"http://127.0.0.1:{port}/metrics")
    return server, port


def influx_query(port, query, db=None):
    params = {"q": query, "epoch": "ms"}
    if db:
        params["db"] = db
    data = urllib.parse.urlencode(params).encode()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/query", data=data, timeout=10) as reply:
        return json.loads(reply.read())


def test_influx(scratch):
    influxd = shutil.which("influxd")
    if influxd is None:
        return missing("influxd (package influxdb)")
    folder = os.path.join(scratch, "influx")
    server, port = start_influx(folder)
    try:
        influx_query(port, "CREATE DATABASE sampler")
        stream = b"".join(record_text(r) for r in RECORDS)
        lines = subprocess.run([VIEW, "--influx", "--host", "web 1,a=b"], input=stream, capture_output=True,
                               check=True).stdout
        # One batch a record, as a pipe into curl or Telegraf would send them.
        for n in range(len(RECORDS)):
            batch = b"".join(line + b"\n" for line in lines.splitlines() if line.endswith(b" %d" % RECORDS[n][0]))
            request = urllib.request.Request(f"http://127.0.0.1:{port}/write?db=sampler&precision=ms", data=batch)
            with urllib.request.urlopen(request, timeout=10) as reply:
                check(reply.status == 204, f"write of record {n + 1}: {reply.status}")
        got = {}
        for measurement in ["sampler_cpu", "sampler_net", "sampler_isdn"]:
            result = influx_query(port, f'SELECT * FROM "{measurement}"', db="sampler")["results"][0]
            for series in result.get("series", []):
                for row in series["values"]:
                    point = dict(zip(series["columns"], row))
                    got.setdefault(measurement, []).append(point)
        want_cpu = [{"time": r[0], "host": "web 1,a=b", "system": c[0], "user": c[1], "nice": c[2], "idle": c[3]}
                    for r, c in zip(RECORDS, TRUE_CPU)]
        check(got.get("sampler_cpu") == want_cpu, f"sampler_cpu: {got.get('sampler_cpu')}")
        want_net = []
        for t, cpu, channels, interfaces in RECORDS:
            for name, (rx, tx) in interfaces.items():
                want_net.append({"time": t, "host": "web 1,a=b", "interface": influx_stored(name),
                                 **dict(zip(COLUMNS, columns_of(rx, tx)))})
        key = lambda p: (p["time"], p["interface"])
        check(sorted(got.get("sampler_net", []), key=key) == sorted(want_net, key=key),
              f"sampler_net differs: {sorted(got.get('sampler_net', []), key=key)[:3]}")
        numbers = {"OFFLINE": 1, "TRYING": 2, "ONLINE": 3}
        want_isdn = [{"time": t, "host": "web 1,a=b", "slot": e[4:].split(":")[0], "state": e.split(":")[1],
                      "state_number": numbers[e.split(":")[1]]}
                     for t, cpu, channels, interfaces in RECORDS for e in channels.split()]
        isdn_key = lambda p: (p["time"], p["slot"])
        check(sorted(got.get("sampler_isdn", []), key=isdn_key) == sorted(want_isdn, key=isdn_key),
              f"sampler_isdn: {got.get('sampler_isdn')}")
        print("a query of the last record's CPU point:", json.dumps(got.get("sampler_cpu", [])[-1:]))
    finally:
        server.terminate()
        server.wait(20)
    print("influx: every point written (204) and read back value for value")


# Names that differ by one byte that is not UTF-8, by a backslash, or by a control byte against
# the text of its escape: each must stay a series of its own in both servers.
APART = [b"eth\x80", b"eth\x81", b"eth\xef\xbf\xbd", b"eth\\x80", b"a\x01", b"a\\x01", b"a\\\\x01", b"tail\\",
         b"tail\\\\", b"tail\\x5c", b"x,y", b"x\\,y", b"sp\xe2\x80\x8bace", b"space"]


def apart_stream():
    lines = []
    for n in range(2):
        lines.append(b"120 %d 100 200 0 %d\n\n" % (T0 + 1000 * n, 1000 + 100 * n))
        for i, name in enumerate(APART):
            lines.append(name + b": " + b" ".join(b"%d" % v for v in columns_of(1000 * (i + 1 + n), 10 * n)) + b"\n")
        lines.append(b"#\n")
    return b"".join(lines)


def test_names_apart(scratch):
    exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    influxd = shutil.which("influxd")
    if exporter is None or influxd is None:
        return missing("prometheus-node-exporter and influxd")
    textfiles = os.path.join(scratch, "apart")
    os.mkdir(textfiles)
    subprocess.run([VIEW, "--prometheus", os.path.join(textfiles, "apart.prom")], input=apart_stream(), check=True)
    server, port = start_exporter(textfiles)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as reply:
            samples = parse_exposition(reply.read().decode())
    finally:
        server.terminate()
        server.wait(10)
    check(samples.get(("node_textfile_scrape_error", frozenset())) == 0.0, "node_textfile_scrape_error with the names")
    devices = {dict(k[1])["device"] for k in samples if k[0] == "sampler_network_receive_bytes_total"}
    check(devices == {stored(n) for n in APART}, f"node_exporter: {len(devices)} series for {len(APART)} names: {devices}")

    folder = os.path.join(scratch, "apart-influx")
    server, port = start_influx(folder)
    try:
        influx_query(port, "CREATE DATABASE apart")
        lines = subprocess.run([VIEW, "--influx"], input=apart_stream(), capture_output=True, check=True).stdout
        request = urllib.request.Request(f"http://127.0.0.1:{port}/write?db=apart&precision=ms", data=lines)
        with urllib.request.urlopen(request, timeout=10) as reply:
            check(reply.status == 204, f"write of the names: {reply.status}")
        result = influx_query(port, 'SHOW TAG VALUES FROM "sampler_net" WITH KEY = "interface"', db="apart")
        values = {row[1] for row in result["results"][0]["series"][0]["values"]}
    finally:
        server.terminate()
        server.wait(20)
    check(values == {influx_stored(n) for n in APART}, f"influxd: {len(values)} series for {len(APART)} names: {values}")
    print(f"names apart: {len(APART)} names, {len(devices)} node_exporter series, {len(values)} influxd series")


def readme_recipe(marker):
    """The shell commands of a README block between <!-- marker --> and <!-- end -->, as written."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    text = open(readme).read()
    block = text.split(f"<!-- {marker} -->\n", 1)[1].split("<!-- end -->", 1)[0]
    return "\n".join(line[4:] for line in block.splitlines())


def test_influx_recipe(scratch):
    """The README's InfluxDB commands, run as written against a real influxd: only its port, the
    saved day's file and the live sampler (a stream that ends) are this test's own."""
    influxd = shutil.which("influxd")
    if influxd is None or shutil.which("curl") is None:
        return missing("influxd and curl")
    folder = os.path.join(scratch, "recipe-influx")
    server, port = start_influx(folder)
    try:
        day = os.path.join(folder, "web1.stream")
        with open(day, "wb") as out:
            subprocess.run([os.path.join(os.path.dirname(VIEW), "make-stream"), "3000", "10"], stdout=out, check=True)
        live = os.path.join(folder, "live.stream")
        with open(live, "wb") as out:
            out.write(b"".join(record_text(r) for r in RECORDS))
        recipe = (readme_recipe("influx recipe").replace("127.0.0.1:8086", f"127.0.0.1:{port}")
                  .replace("web1.stream", day).replace("net-sampler 10", f"cat {live}"))
        env = {**os.environ, "PATH": os.path.dirname(VIEW) + ":" + os.environ["PATH"]}
        done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", recipe], capture_output=True, text=True, env=env)
        check(done.returncode == 0, f"the README's InfluxDB recipe: {done.returncode} {done.stderr[-500:]}")
        result = influx_query(port, 'SELECT count("rx_bytes") FROM "sampler_net"', db="sampler")["results"][0]
        count = result["series"][0]["values"][0][1] if "series" in result else 0
        want = 3000 * 10 + sum(len(r[3]) for r in RECORDS)
        check(count == want, f"the recipe stored {count} interface points of {want}")
        # A refused batch makes the recipe fail, not pass in silence.
        wrong = readme_recipe("influx recipe").splitlines()[2:4]
        wrong = "\n".join(wrong).replace("127.0.0.1:8086", f"127.0.0.1:{port}").replace("web1.stream", day).replace(
            "db=sampler", "db=nosuch")
        failed = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", wrong], capture_output=True, text=True, env=env)
        check(failed.returncode != 0, "a write to a database that does not exist fails the recipe")
    finally:
        server.terminate()
        server.wait(20)
    print(f"influx recipe: as written, {count} points stored, a refused batch fails it")


def main():
    scratch = tempfile.mkdtemp(prefix="sampler-exports-")
    try:
        test_prometheus(scratch)
        test_influx(scratch)
        test_names_apart(scratch)
        test_influx_recipe(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    lib.finish()


main()
