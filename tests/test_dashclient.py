"""The results-dashboard client against the local dashboard over real HTTP."""
import atexit
import json
import math
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import requests
from PIL import Image

import tavrin
from conftest import DASHBOARD_KEY, LocalDashboard, start_dashboard, stop_dashboard
from tavrin import charts, dashclient


@dataclass
class FileRecord:
    path: str
    caption: str = ""
    content_type: str = "IMAGE"
    priority: int = 1


@dataclass
class DataRecord:
    content_type: str
    data: object = None
    priority: int = 3


CONFIG = {"lr": 0.005, "logit_scale": math.nan, "target class labels": ["caf\u00e9"], "type": "prototype"}
ROWS = [{"output_class": "cat", "target_class": "cat", "entanglement": 1.0}]


@pytest.fixture
def images(workdir):
    """Two small PNG files where the run logger keeps them."""
    folder = workdir / ".tavrin_files"
    folder.mkdir()
    paths = []
    for i, colour in enumerate(["red", "blue"]):
        path = folder / f"prototype_{i}.png"
        Image.new("RGB", (4, 3), colour).save(path)
        paths.append(f".tavrin_files/prototype_{i}.png")
    return paths


@pytest.fixture
def make_client(dashboard):
    """Builds clients; their exit hooks are dropped after the test, since the
    service they would talk to is gone by then."""
    made = []

    def make(config=CONFIG):
        client = dashclient.TavrinLogger(dashboard.key, config)
        made.append(client)
        return client

    yield make
    for client in made:
        atexit.unregister(client.finish)


def step_records(images):
    """One final step as the run logger logs it: numbers, a table, a chart and two images."""
    data_log = {
        "loss": {"total": 0.25, "hf": math.nan, "div": -math.inf},
        "results": DataRecord("WANDB_TABLE"),
        "prototype_entanglement": DataRecord("VEGA", charts.entanglement_chart(ROWS)),
    }
    file_log = {"prototype": [FileRecord(p, caption=f"image {i}") for i, p in enumerate(images)]}
    return data_log, file_log


def end_bodies(dashboard, job_id):
    return [e["body"] for e in dashboard.events(job_id) if e["event"] == "end"]


# ------------------------------------------------------------------ module


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(dashclient) if not n.startswith("__")]
    assert names == ["atexit", "threading", "os", "requests", "NUMBER_PRIORITY", "BASE_URL", "TIMEOUT",
                     "TavrinLogger"]
    assert dashclient.NUMBER_PRIORITY == 3
    assert dashclient.BASE_URL == "http://127.0.0.1:8765/api"
    assert dashclient.TIMEOUT == 30
    methods = [n for n in vars(dashclient.TavrinLogger) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "upload_file", "upload_log", "finish", "log", "log_thread"]


# -------------------------------------------------------------- a normal job


def test_normal_job_sends_the_protocol_and_the_service_keeps_it(dashboard, make_client, images, capsys):
    client = make_client()
    data_log, file_log = step_records(images)
    assert client.log(7, data_log, file_log) is None
    client.finish()
    client.finish()  # as the exit hook would: the job has ended, nothing more is sent

    job = client.job_id
    assert dashboard.jobs() == [job]
    events = dashboard.events(job)
    assert [e["event"] for e in events] == ["start", "upload", "put", "upload", "put", "record", "end"]
    for e in events:
        assert ("x-api-key" in e["headers"]) is (e["event"] != "put")

    # NaN and infinities go out as null, the rest unchanged.
    assert events[0]["body"] == {"config": {**CONFIG, "logit_scale": None}}
    keys = [events[1]["key"], events[3]["key"]]
    for i, upload in enumerate([events[1], events[3]]):
        assert upload["body"] == {"job_id": job, "step": 7, "entity_name": f"prototype_{i}.png",
                                  "content_type": "IMAGE/png"}
    assert events[5]["body"] == {"step": 7, "job_id": job, "payload": {"data": [
        {"name": "loss", "type": "NUMBER", "value": {"total": 0.25, "hf": None, "div": None}, "priority": 3},
        {"name": "prototype_entanglement", "type": "VEGA", "value": charts.entanglement_chart(ROWS),
         "priority": 3},
        {"name": "prototype", "type": "IMAGE", "value": {"key": keys[0], "caption": "image 0"}, "priority": 1},
        {"name": "prototype", "type": "IMAGE", "value": {"key": keys[1], "caption": "image 1"}, "priority": 1},
    ]}}
    assert events[6]["body"] == {"job_id": job, "error": False, "error_message": None}

    folder = dashboard.job(job)
    for key, path in zip(keys, images):
        assert (folder / "files" / key).read_bytes() == Path(path).read_bytes()
    assert capsys.readouterr().out == "Finishing...\n"
    # The caller's records are left as they were.
    assert math.isnan(data_log["loss"]["hf"]) and math.isnan(CONFIG["logit_scale"])


@pytest.mark.parametrize(
    "data_log,file_log,expected",
    [
        ({}, {}, None),
        ({"results": DataRecord("WANDB_TABLE")}, {}, None),
        ({"loss": {"a": 1}, "logits": {"cat": 2.5}}, {},
         [{"name": "loss", "type": "NUMBER", "value": {"a": 1}, "priority": 3},
          {"name": "logits", "type": "NUMBER", "value": {"cat": 2.5}, "priority": 3}]),
        ({"note": DataRecord("STRING", "hello", 5)}, {"empty": []},
         [{"name": "note", "type": "STRING", "value": "hello", "priority": 5}]),
        ({}, {"single": "FILE"},
         [{"name": "single", "type": "IMAGE", "value": {"key": "0001-prototype_0.png", "caption": ""},
           "priority": 1}]),
    ],
    ids=["empty", "table-only", "numbers-only", "string-and-empty-list", "single-file"],
)
def test_log_turns_entries_into_records(dashboard, make_client, images, data_log, file_log, expected):
    file_log = {k: FileRecord(images[0]) if v == "FILE" else v for k, v in file_log.items()}
    client = make_client()
    client.log(1, data_log, file_log)
    client.finish()
    records = [e["body"]["payload"]["data"] for e in dashboard.events(client.job_id) if e["event"] == "record"]
    assert records == ([] if expected is None else [expected])


def test_finish_waits_for_logging_threads(dashboard, make_client, images):
    dashboard.delay("record", 0.3)
    client = make_client()
    for step in range(3):
        client.log(step, {"loss": {"a": step}}, {})
    client.finish()
    events = dashboard.events(client.job_id)
    assert sorted(e["body"]["step"] for e in events if e["event"] == "record") == [0, 1, 2]
    assert events[-1]["event"] == "end"


def test_finish_with_error_and_no_message(dashboard, make_client, capsys):
    client = make_client()
    client.finish(error=True)
    assert capsys.readouterr().out == "Failed with None\nFinishing...\n"
    assert end_bodies(dashboard, client.job_id) == [{"job_id": client.job_id, "error": True, "error_message": None}]


def test_end_carries_the_first_failure(dashboard, make_client, capsys):
    dashboard.refuse("record", 500)
    client = make_client()
    client.log(0, {"loss": {"a": 1}}, {})
    client.finish(True, "the driver failed")
    assert capsys.readouterr().out.splitlines() == [
        "Failed with Failed to upload log: <Response [500]>", "Failed with the driver failed", "Finishing..."]
    assert end_bodies(dashboard, client.job_id) == [
        {"job_id": client.job_id, "error": True, "error_message": "Failed to upload log: <Response [500]>"}]


def test_file_names_without_folder_or_extension(dashboard, make_client, workdir):
    Path("README").write_bytes(b"abc")
    client = make_client()
    key = client.upload_file(2, "README", "TEXT")
    client.finish()
    upload = [e for e in dashboard.events(client.job_id) if e["event"] == "upload"][0]
    assert upload["body"] == {"job_id": client.job_id, "step": 2, "entity_name": "README",
                              "content_type": "TEXT/README"}
    assert (dashboard.job(client.job_id) / "files" / key).read_bytes() == b"abc"


@pytest.mark.parametrize("content", [b"", b"\x89PNG"], ids=["empty", "bytes"])
def test_uploads_carry_their_length(dashboard, make_client, workdir, content):
    Path("image.png").write_bytes(content)
    client = make_client()
    key = client.upload_file(0, "image.png", "IMAGE")
    client.finish()
    assert key is not None
    assert (dashboard.job(client.job_id) / "files" / key).read_bytes() == content
    put = [e for e in dashboard.events(client.job_id) if e["event"] == "put"][0]
    assert "content-length" in put["headers"] and "transfer-encoding" not in put["headers"]


def test_log_overlapping_finish_is_delivered_or_refused(dashboard, make_client, capsys):
    client = make_client()
    accepted, refused = [], []

    def keep_logging():  # until the client refuses, or for 5 s
        deadline = time.monotonic() + 5
        for step in range(100000):
            if time.monotonic() > deadline:
                return
            try:
                client.log(step, {"loss": {"a": step}}, {})
            except RuntimeError as e:
                refused.append(str(e))
                return
            accepted.append(step)
            time.sleep(0.005)

    logger = threading.Thread(target=keep_logging)
    logger.start()
    time.sleep(0.1)
    client.finish()
    logger.join()

    events = dashboard.events(client.job_id)
    assert sorted(e["body"]["step"] for e in events if e["event"] == "record") == accepted
    assert refused and "has been finished" in refused[0]
    assert events[-1]["event"] == "end" and events[-1]["body"]["error"] is False
    assert capsys.readouterr().out == "Finishing...\n"


class YieldingOutput:
    """Standard output whose writes let other threads run, as a terminal's do."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        time.sleep(0)
        return len(text)

    def flush(self):
        pass


def test_failure_lines_of_many_threads_stay_whole(dashboard, make_client, monkeypatch):
    dashboard.refuse("record", 500)
    output = YieldingOutput()
    monkeypatch.setattr(sys, "stdout", output)
    client = make_client()
    for step in range(40):
        client.log(step, {"loss": {"a": step}}, {})
    client.finish()
    lines = "".join(output.parts).splitlines()
    assert lines == ["Failed with Failed to upload log: <Response [500]>"] * 40 + ["Finishing..."]


def trickling_service():
    """A service that reads a request and answers it one byte every 0.2 s;
    returns its address and a function that stops it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    stop = threading.Event()

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.recv(65536)
            for byte in b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n" \
                        b'{"job_id": 1}':
                if stop.wait(0.2):
                    return
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def close():
        stop.set()
        listener.close()
        thread.join()

    return f"http://127.0.0.1:{listener.getsockname()[1]}/api", close


def test_timeout_bounds_the_whole_request(monkeypatch):
    address, close = trickling_service()
    try:
        monkeypatch.setenv("TAVRIN_DASHBOARD_URL", address)
        monkeypatch.setattr(dashclient, "TIMEOUT", 1)
        monkeypatch.setattr(dashclient, "atexit", type("Hooks", (), {"register": staticmethod(lambda f: None)}))
        began = time.monotonic()
        with pytest.raises(requests.exceptions.Timeout, match="within 1 s"):
            dashclient.TavrinLogger("key", {})
        assert time.monotonic() - began < 3  # the whole reply would take 17 s
    finally:
        close()


# ------------------------------------------------------------ failure cases

# refusal (endpoint, status, times), printed lines, end body's error message,
# whether files and records reach the job; "..." ends a prefix.
FAILURES = [
    pytest.param(("start", 500, None),
                 ["Failed with Failed to start job: <Response [500]>", "Finishing..."],
                 "Failed to start job: <Response [500]>", True, True, id="start-refused"),
    pytest.param(("upload", 503, None),
                 ["Failed with Failed to get upload URL: <Response [503]>"] * 2 + ["Finishing..."],
                 "Failed to get upload URL: <Response [503]>", False, True, id="upload-refused"),
    pytest.param(("put", 500, None),
                 ["Failed with Failed to get upload key: <Response [500]>"] * 2 + ["Finishing..."],
                 "Failed to get upload key: <Response [500]>", False, True, id="put-refused"),
    pytest.param(("record", 500, None),
                 ["Failed with Failed to upload log: <Response [500]>", "Finishing..."],
                 "Failed to upload log: <Response [500]>", True, False, id="record-refused"),
    pytest.param(("record", 0, None),
                 ["Failed with Failed to log step 3: ConnectionError: ...", "Finishing..."],
                 "Failed to log step 3: ConnectionError: ...", True, False, id="record-transport-error"),
    pytest.param(("end", 500, 1), ["Finishing...", "Finishing..."], None, True, True, id="end-refused-once"),
    pytest.param(None, ["Finishing..."], None, True, True, id="nan-values"),
]


def like(actual, expected):
    return actual.startswith(expected[:-3]) if expected.endswith("...") else actual == expected


@pytest.mark.parametrize("refusal,printed,message,files_kept,records_kept", FAILURES)
def test_failures_are_reported_and_nothing_is_lost_silently(
    dashboard, make_client, images, capsys, refusal, printed, message, files_kept, records_kept
):
    if refusal:
        dashboard.refuse(*refusal)
    client = make_client()
    client.log(3, *step_records(images))
    if refusal and refusal[0] == "end":
        with pytest.raises(Exception, match=r"^Failed to end job: <Response \[500\]>$"):
            client.finish()
    client.finish()  # the exit hook's call: sends the end only if none was accepted
    client.finish()

    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == len(printed) and all(like(a, e) for a, e in zip(lines, printed)), lines

    job = client.job_id
    assert (job is None) is (refusal is not None and refusal[0] == "start")
    events = dashboard.events(job)
    ends = end_bodies(dashboard, job)
    assert len(ends) == 1
    end = ends[0]
    assert end["job_id"] == job
    assert end["error"] is (message is not None)
    assert (end["error_message"] is None) if message is None else like(end["error_message"], message)
    if job is None:
        # No job: the end came at once, the step's requests (null job_id) after it.
        assert [e["event"] for e in events] == ["end", "upload", "put", "upload", "put", "record"]
    else:
        assert events[-1]["event"] == "end"

    stored = sorted(p.name for p in (dashboard.job(job) / "files").iterdir())
    records = dashboard.lines(dashboard.job(job) / "records.jsonl")
    assert len(stored) == (2 if files_kept else 0)
    assert len(records) == (1 if records_kept else 0)
    if records_kept:
        data = records[0]["payload"]["data"]
        assert [r["type"] for r in data] == ["NUMBER", "VEGA", "IMAGE", "IMAGE"]
        assert data[0]["value"] == {"total": 0.25, "hf": None, "div": None}
        assert [r["value"]["key"] for r in data[2:]] == (stored if files_kept else [None, None])
    for name, path in zip(stored, images):
        assert (dashboard.job(job) / "files" / name).read_bytes() == Path(path).read_bytes()
    # Whatever did not arrive is in the end request.
    if not (files_kept and records_kept):
        assert end["error"] is True


# ---------------------------------------------------------- service address


def test_base_url_is_read_when_a_client_is_built(dashboard, make_client, monkeypatch):
    monkeypatch.delenv("TAVRIN_DASHBOARD_URL")
    monkeypatch.setattr(dashclient, "BASE_URL", dashboard.url + "/")
    client = make_client()
    assert client.base_url == dashboard.url
    assert client.job_id in dashboard.jobs()
    monkeypatch.setattr(dashclient, "BASE_URL", "http://example.com/api")
    client.finish()  # the address was taken at construction
    assert end_bodies(dashboard, client.job_id)


@pytest.mark.parametrize(
    "address",
    ["http://example.com/api", "http://10.0.0.1/api", "ftp://127.0.0.1/api", "127.0.0.1:8765/api", "https:///api",
     ""],
)
def test_addresses_other_than_loopback_must_be_https(monkeypatch, address):
    monkeypatch.delenv("TAVRIN_DASHBOARD_URL", raising=False)
    monkeypatch.setattr(dashclient, "BASE_URL", address)
    registered = []
    monkeypatch.setattr(dashclient, "atexit", type("Hooks", (), {"register": staticmethod(registered.append)}))
    with pytest.raises(ValueError, match=re.escape(repr(address)) + ".*https"):
        dashclient.TavrinLogger("key", {})
    assert registered == []


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "[::1]", "127.1.2.3"])
def test_unreachable_dashboard_names_its_address_and_the_way_out(monkeypatch, host):
    address = f"http://{host}:{closed_port()}/api"
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", address)
    hooks = []
    monkeypatch.setattr(dashclient, "atexit", type("Hooks", (), {"register": staticmethod(hooks.append)}))
    with pytest.raises(requests.exceptions.ConnectionError) as caught:
        dashclient.TavrinLogger("key", {})
    assert address in str(caught.value) and "tavrin_logging" in str(caught.value)
    # No job was opened, so there is no exit hook to end it.
    assert hooks == []


def test_requests_time_out_after_the_setting(monkeypatch):
    with socket.socket() as silent:  # accepts connections, never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        address = f"http://127.0.0.1:{silent.getsockname()[1]}/api"
        monkeypatch.setenv("TAVRIN_DASHBOARD_URL", address)
        monkeypatch.setattr(dashclient, "TIMEOUT", 0.2)
        monkeypatch.setattr(dashclient, "atexit", type("Hooks", (), {"register": staticmethod(lambda f: None)}))
        with pytest.raises(requests.exceptions.Timeout, match="tavrin_logging"):
            dashclient.TavrinLogger("key", {})


# ---------------------------------------------------- call-time module names


def test_module_names_are_looked_up_at_call_time(dashboard, monkeypatch, images):
    calls = []

    class Hooks:
        @staticmethod
        def register(f):
            calls.append("register")

    class Threads:
        def __getattr__(self, name):
            return getattr(__import__("threading"), name)

        def Thread(self, **kwargs):
            calls.append(("Thread", sorted(kwargs)))
            return __import__("threading").Thread(**kwargs)

    class Requests:
        exceptions = requests.exceptions

        @staticmethod
        def post(url, **kwargs):
            calls.append(("post", url.rsplit("/", 1)[1], sorted(kwargs)))
            return requests.post(url, **kwargs)

        @staticmethod
        def put(url, **kwargs):
            calls.append(("put", sorted(kwargs)))
            return requests.put(url, **kwargs)

    monkeypatch.setattr(dashclient, "atexit", Hooks)
    monkeypatch.setattr(dashclient, "threading", Threads())
    monkeypatch.setattr(dashclient, "requests", Requests)
    client = dashclient.TavrinLogger(dashboard.key, {})
    client.log(0, {"loss": {"a": 1}}, {"p": [FileRecord(images[0])]})
    client.log(1, {"loss": {"a": 2}}, {})
    client.finish()
    # Every request: no redirect followed blindly, the reply read only as far as needed.
    posted = ["allow_redirects", "headers", "json", "stream", "timeout"]
    assert calls[:2] == [("post", "start", posted), "register"]
    assert calls.count(("Thread", ["args", "target"])) == 2
    assert ("put", ["allow_redirects", "data", "stream", "timeout"]) in calls
    assert calls[-1] == ("post", "end", posted)


# ------------------------------------------------------- the interpreter exit

PROGRAM = textwrap.dedent(
    """
    import sys, types
    import requests
    from tavrin import dashclient

    mode, key, image = sys.argv[1:]
    try:
        client = dashclient.TavrinLogger(key, {"run": float("inf")})
    except requests.exceptions.ConnectionError as e:
        print("unreachable:", e)
        sys.exit(0)
    image = types.SimpleNamespace(content_type="IMAGE", path=image, caption="c", priority=1)
    client.log(0, {"loss": {"a": 1.0}}, {"prototype": [image]})
    client.log(1, {"loss": {"a": float("nan")}}, {})
    if mode == "finish":
        client.finish()
    print("job", client.job_id, flush=True)
    if mode == "raise":
        raise ValueError("the model diverged")
    if mode == "interrupt":
        raise KeyboardInterrupt
    """
)


def run(program, tmp_path, *args, env=None):
    env = {**os.environ, "PYTHONPATH": str(Path(tavrin.__file__).parent.parent), **(env or {})}
    script = tmp_path / "program.py"
    script.write_text(program)
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, timeout=60,
                          env=env)


def job_of(done):
    return next(line.split()[1] for line in done.stdout.splitlines() if line.startswith("job "))


@pytest.mark.parametrize("mode", ["exit", "finish", "unreachable"])
def test_a_program_that_exits_ends_its_job_once(dashboard, images, mode, tmp_path):
    dashboard.delay("record", 0.2)  # the threads are still sending when the program's code ends
    env = {"TAVRIN_DASHBOARD_URL": f"http://127.0.0.1:{closed_port()}/api"} if mode == "unreachable" else {}
    done = run(PROGRAM, tmp_path, mode, dashboard.key, images[0], env=env)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    if mode == "unreachable":
        assert done.stdout.startswith("unreachable: cannot reach the results dashboard at http://127.0.0.1:")
        assert dashboard.jobs() == []
        return
    job = job_of(done)
    assert done.stdout.count("Finishing...") == 1
    events = dashboard.events(job)
    assert sorted(e["event"] for e in events) == ["end", "put", "record", "record", "start", "upload"]
    assert events[-1] == {"event": "end", "body": {"job_id": job, "error": False, "error_message": None},
                          "headers": events[-1]["headers"]}
    assert events[0]["body"] == {"config": {"run": None}}
    assert (dashboard.job(job) / "files" / events[1]["key"]).read_bytes() == Path(images[0]).read_bytes()


@pytest.mark.parametrize("mode,message", [("raise", "ValueError: the model diverged"),
                                          ("interrupt", "KeyboardInterrupt")], ids=["exception", "interrupt"])
def test_a_program_that_dies_ends_its_job_with_its_exception(dashboard, images, mode, message, tmp_path):
    dashboard.delay("record", 0.2)
    done = run(PROGRAM, tmp_path, mode, dashboard.key, images[0])
    assert done.returncode != 0 and message in done.stderr
    job = job_of(done)
    assert done.stdout.splitlines()[1:] == [f"Failed with {message}", "Finishing..."]
    assert end_bodies(dashboard, job) == [{"job_id": job, "error": True, "error_message": message}]
    assert sorted(r["step"] for r in dashboard.lines(dashboard.job(job) / "records.jsonl")) == [0, 1]
    assert len(list((dashboard.job(job) / "files").iterdir())) == 1


# A value placed in the run config or in a step's record, built in a program of
# its own: the interpreter must survive it.
DATA_PROGRAM = textwrap.dedent(
    """
    import sys
    from tavrin import dashclient

    def circular_list():
        v = [1.0]
        v.append(v)
        return v

    def circular_dict():
        d = {"a": 1.0}
        d["self"] = d
        return d

    def deep():
        v = [1.0]
        for _ in range(50000):
            v = [v]
        return v

    def shared():
        v = [float("nan")]
        return {"a": v, "b": [v, v]}

    def unencodable():
        return {1.0, 2.0}

    where, shape, key = sys.argv[1:]
    value = globals()[shape]()
    try:
        client = dashclient.TavrinLogger(key, {"value": value} if where == "config" else {})
    except Exception as e:
        print("raised", type(e).__name__, e)
        sys.exit(0)
    client.log(1, {"loss": {"a": value}}, {})
    client.log(2, {"loss": {"a": 2.0}}, {})
    client.finish()
    print("job", client.job_id)
    """
)

CIRCULAR = "ValueError: Circular reference detected"
TOO_DEEP = "RecursionError: maximum recursion depth exceeded while encoding a JSON object"


@pytest.mark.parametrize(
    "shape,error",
    [("circular_list", CIRCULAR), ("circular_dict", CIRCULAR), ("deep", TOO_DEEP),
     ("unencodable", "TypeError: Object of type set is not JSON serializable")],
)
def test_a_config_the_encoder_refuses_raises_and_leaves_no_job(dashboard, tmp_path, shape, error):
    done = run(DATA_PROGRAM, tmp_path, "config", shape, dashboard.key)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "raised " + error.replace(":", "", 1) + "\n"
    assert dashboard.jobs() == []
    assert dashboard.events(None) == []  # not even an end for the job that never started


@pytest.mark.parametrize(
    "shape,error",
    [("circular_list", CIRCULAR), ("deep", TOO_DEEP), ("shared", None)],
)
def test_a_record_the_encoder_refuses_is_a_failed_step(dashboard, tmp_path, shape, error):
    done = run(DATA_PROGRAM, tmp_path, "record", shape, dashboard.key)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    job = job_of(done)
    message = None if error is None else f"Failed to log step 1: {error}"
    assert done.stdout.splitlines()[:-1] == ([] if error is None else [f"Failed with {message}"]) + ["Finishing..."]
    assert end_bodies(dashboard, job) == [{"job_id": job, "error": error is not None, "error_message": message}]
    records = {r["step"]: r["payload"]["data"][0]["value"]
               for r in dashboard.lines(dashboard.job(job) / "records.jsonl")}
    if error is None:
        assert records == {1: {"a": {"a": [None], "b": [[None], [None]]}}, 2: {"a": 2.0}}
    else:
        assert records == {2: {"a": 2.0}}


# ------------------------------------------- a request at the end of its time


@pytest.fixture
def service(tmp_path_factory):
    """Starts dashboard services with the given command-line options."""
    started = []

    def start(*options):
        data = tmp_path_factory.mktemp("dashboard")
        process, url = start_dashboard(data, *options)
        started.append(process)
        return LocalDashboard(process, url, data, DASHBOARD_KEY)

    yield start
    for process in started:
        stop_dashboard(process)


def program_env(**extra):
    return {**os.environ, "PYTHONPATH": str(Path(tavrin.__file__).parent.parent), **extra}


END_TIMES_OUT = textwrap.dedent(
    """
    import sys
    from tavrin import dashclient

    mode, key = sys.argv[1:]
    client = dashclient.TavrinLogger(key, {})
    dashclient.TIMEOUT = 1
    client.log(0, {"loss": {"a": 1.0}}, {})
    if mode == "finish":
        try:
            client.finish()
        except Exception as e:
            print("finish raised", type(e).__name__, flush=True)
    print("job", client.job_id, flush=True)
    """
)


def test_an_end_request_that_times_out_leaves_nothing_running_into_the_exit(service, tmp_path):
    dashboard = service("--delay", "end=3")
    script = tmp_path / "program.py"
    script.write_text(END_TIMES_OUT)
    modes = ["exit", "finish"] * 10  # the exit hook's end request, or an explicit one tried again at exit
    runs = [subprocess.Popen([sys.executable, str(script), mode, dashboard.key], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=program_env(TAVRIN_DASHBOARD_URL=dashboard.url))
            for mode in modes]
    outputs = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0] * len(runs), [err for _, err in outputs]
    timed_out = (f"Failed to end job: requests.exceptions.ReadTimeout: no complete reply from {dashboard.url}"
                 "/events/job/end within 1 s")
    for mode, (out, err) in zip(modes, outputs):
        assert err.splitlines() == [timed_out]
        assert out.count("Finishing...") == (2 if mode == "finish" else 1)
        assert ("finish raised ReadTimeout" in out) is (mode == "finish")


# The end request times out, but the service stores the end all the same; the
# program goes on once the parent says so, and sends the end again by finish()
# or leaves that to the exit hook, also after dying of the time-out.
END_STORED_LATE = textwrap.dedent(
    """
    import atexit, sys
    import requests
    from tavrin import dashclient

    retry, key = sys.argv[1:]
    client = dashclient.TavrinLogger(key, {})
    dashclient.TIMEOUT = 1
    print("job", client.job_id, flush=True)
    # Registered after the client's exit hook, so it runs first: the hook
    # waits for the parent too.
    atexit.register(sys.stdin.readline)
    if retry == "died":
        client.finish()
    try:
        client.finish()
    except requests.exceptions.ReadTimeout:
        print("timed out", flush=True)
    if retry == "finish":
        sys.stdin.readline()
        client.finish()
        print("finished", flush=True)
    """
)


@pytest.mark.parametrize("retry", ["finish", "exit", "died"])
def test_an_end_stored_after_its_request_timed_out_is_taken_when_sent_again(dashboard, tmp_path, retry):
    dashboard.delay("end", 2)
    script = tmp_path / "program.py"
    script.write_text(END_STORED_LATE)
    program = subprocess.Popen([sys.executable, str(script), retry, dashboard.key], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=program_env())
    try:
        job = program.stdout.readline().split()[1]
        deadline = time.monotonic() + 30
        while not end_bodies(dashboard, job):  # the delayed end is stored after the client gave up
            assert time.monotonic() < deadline, "the end that timed out was never stored"
            time.sleep(0.05)
        dashboard.delay("end", 0)
        out, err = program.communicate("go\n", timeout=60)
    finally:
        program.kill()
    if retry == "died":
        # The time-out that ended the program is no failure of the job: the
        # exit hook sends the end that finish() sent, not one of its own.
        timed_out = (f"requests.exceptions.ReadTimeout: no complete reply from {dashboard.url}/events/job/end "
                     "within 1 s")
        assert program.returncode == 1 and err.splitlines()[-1] == timed_out, err
        assert "Failed" not in out + err
    else:
        assert program.returncode == 0 and err == "", err
        assert "timed out" in out
    assert ("finished" in out) is (retry == "finish")
    assert end_bodies(dashboard, job) == [{"job_id": job, "error": False, "error_message": None}]
    other = requests.post(f"{dashboard.url}/events/job/end", json={"job_id": job, "error": True, "error_message": "x"},
                          headers={"x-api-key": dashboard.key}, timeout=10)
    assert other.status_code == 409
    assert len(end_bodies(dashboard, job)) == 1


# A service that answers with a reply that has no end, or that trickles: the
# client must close the connection and keep its memory.
ENDLESS_PROGRAM = textwrap.dedent(
    """
    import resource, sys, threading, time
    from tavrin import dashclient

    dashclient.TIMEOUT = 1
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        client = dashclient.TavrinLogger("key", {})
        client.finish()
        print("ended", client.job_id)
    except Exception as e:
        print("raised", type(e).__name__, e)
    time.sleep(1)  # a request left running would go on reading meanwhile
    print("grew", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    print("threads", threading.active_count())
    """
)


class EndlessReplies:
    """Answers the job start (or, with `endpoint` "end", the job end) with a
    reply whose body has no end: as fast as it can, or one byte every 50 ms.
    Notes when it finds that the client has closed the connection."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"

    def __init__(self, endpoint, pace):
        self.endpoint, self.pace = endpoint, pace
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.closed = []  # seconds from the reply's start to the client's close
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/api"

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                request = conn.recv(65536)
                if f"/events/job/{self.endpoint} ".encode() not in request:
                    body = b'{"job_id": "j1"}'
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                 % (len(body), body))
                    continue
                began, sent = time.monotonic(), 0
                try:
                    conn.sendall(self.HEAD)
                    while not self.stop.is_set() and sent < 512 << 20:  # bounded, should the client not be
                        block = b" " * (65536 if self.pace == "flood" else 1)
                        conn.sendall(block)
                        sent += len(block)
                        if self.pace == "trickle":
                            time.sleep(0.05)
                except OSError:
                    self.closed.append(time.monotonic() - began)

    def close(self):
        self.stop.set()
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(10)


@pytest.mark.parametrize(
    "endpoint,pace,outcome",
    [("start", "flood", "raised RequestException the reply from {url}/events/job/start is longer than 65536 bytes"),
     ("start", "trickle", "raised ReadTimeout cannot reach the results dashboard at {url} (no complete reply from "
                          "{url}/events/job/start within 1 s)"),
     ("end", "flood", "ended j1")],
    ids=["flood-read", "trickle", "flood-unread"],
)
def test_an_endless_reply_is_cut_off_and_its_connection_closed(tmp_path, endpoint, pace, outcome):
    service = EndlessReplies(endpoint, pace)
    try:
        done = run(ENDLESS_PROGRAM, tmp_path, env={"TAVRIN_DASHBOARD_URL": service.url})
    finally:
        service.close()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert int(lines[-2].split()[1]) < 50, lines  # MB
    assert lines[-1] == "threads 1"
    assert len(service.closed) == 1 and service.closed[0] < 1.8, service.closed  # TIMEOUT is 1 s
    assert lines[-3].startswith(outcome.format(url=service.url)), lines


# ----------------------------------------------- the key stays at its address


class Scripted(ThreadingHTTPServer):
    """A local HTTP service that answers each path with the (status, headers,
    JSON body) it was given, 404 otherwise, and keeps every request it got."""

    daemon_threads = True

    def __init__(self, routes=None):
        self.routes, self.got = routes or {}, []

        class Handler(BaseHTTPRequestHandler):
            def answer(handler):
                body = handler.rfile.read(int(handler.headers.get("Content-Length") or 0))
                self.got.append((handler.command, handler.path, dict(handler.headers), body))
                status, headers, reply = self.routes.get(handler.path, (404, {}, {"error": "no such path"}))
                data = json.dumps(reply).encode()
                handler.send_response(status)
                for name, value in {**headers, "Content-Length": str(len(data))}.items():
                    handler.send_header(name, value)
                handler.end_headers()
                handler.wfile.write(data)

            do_POST = do_PUT = answer

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


@pytest.fixture
def scripted():
    made = []

    def make(routes=None):
        made.append(Scripted(routes))
        return made[-1]

    yield make
    for server in made:
        server.close()


@pytest.fixture
def no_exit_hook(monkeypatch):
    monkeypatch.setattr(dashclient, "atexit", type("Hooks", (), {"register": staticmethod(lambda f: None)}))


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("elsewhere", ["http://127.0.0.1:{port}/steal", "http://localhost:{port}/steal",
                                       "https://127.0.0.1:{port}/steal"], ids=["port", "host", "scheme"])
def test_a_redirect_to_another_address_is_not_followed(scripted, monkeypatch, no_exit_hook, status, elsewhere):
    catcher = scripted()
    target = elsewhere.format(port=catcher.server_address[1])
    service = scripted({"/api/events/job/start": (status, {"Location": target}, {})})
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", service.url + "/api")
    with pytest.raises(requests.exceptions.RequestException) as caught:
        dashclient.TavrinLogger("the-key", {"lr": 1})
    assert f"{service.url}/api/events/job/start redirected the request to {target} ({status})" in str(caught.value)
    assert catcher.got == []
    assert len(service.got) == 1


def test_a_redirect_to_the_same_address_keeps_method_and_body(scripted, monkeypatch, no_exit_hook):
    service = scripted({"/api/events/job/start": (307, {"Location": "/api/v2/start"}, {}),
                        "/api/v2/start": (200, {}, {"job_id": "j7"})})
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", service.url + "/api")
    client = dashclient.TavrinLogger("the-key", {"lr": 1})
    assert client.job_id == "j7"
    assert [(method, path, headers["x-api-key"], json.loads(body)) for method, path, headers, body in service.got] \
        == [("POST", "/api/events/job/start", "the-key", {"config": {"lr": 1}}),
            ("POST", "/api/v2/start", "the-key", {"config": {"lr": 1}})]


def test_uploads_and_records_redirected_elsewhere_fail(scripted, monkeypatch, no_exit_hook, images, capsys):
    catcher = scripted()
    steal = {"Location": f"{catcher.url}/steal"}
    service = scripted()
    service.routes.update({
        "/api/events/job/start": (200, {}, {"job_id": "j1"}),
        "/api/events/job/upload": (200, {}, {"upload_url": f"{service.url}/upload/t", "key": "k1"}),
        "/upload/t": (307, steal, {}),
        "/api/events/job/record": (308, steal, {}),
        "/api/events/job/end": (200, {}, {}),
    })
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", service.url + "/api")
    client = dashclient.TavrinLogger("the-key", {})
    with pytest.raises(requests.exceptions.RequestException,
                       match=re.escape(f"{service.url}/api/events/job/record redirected the request to {catcher.url}")):
        client.upload_log(0, {"data": []})
    client.log(1, {}, {"prototype": FileRecord(images[0])})
    client.finish()
    assert catcher.got == []
    assert [path for _, path, _, _ in service.got] == [
        "/api/events/job/start", "/api/events/job/record", "/api/events/job/upload", "/upload/t",
        "/api/events/job/end"]
    end = json.loads(service.got[-1][3])
    assert end["error"] is True
    assert end["error_message"].startswith(
        f"Failed to log step 1: RequestException: {service.url}/upload/t redirected the request to "
        f"{catcher.url}/steal (307)")
    assert capsys.readouterr().out.splitlines()[-1] == "Finishing..."


# --------------------------------------------------------- very deep records

DEEP_PROGRAM = textwrap.dedent(
    """
    import json, sys, threading
    from tavrin import dashclient

    depth, where, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sys.setrecursionlimit(10 * depth)
    value = float("nan")
    for _ in range(depth):
        value = [value]
    if where == "encoder":  # on the main thread and on another, as the client encodes
        json.dumps(value)
        encoder = threading.Thread(target=json.dumps, args=(value,))
        encoder.start()
        encoder.join()
        sys.exit()
    client = dashclient.TavrinLogger(key, {"value": value} if where == "config" else {})
    client.log(1, {"loss": {"a": value}}, {})
    client.finish()
    """
)


@pytest.mark.parametrize("where", ["config", "record"])
def test_data_the_encoder_takes_does_not_overflow_the_walk(dashboard, tmp_path, where):
    if run(DEEP_PROGRAM, tmp_path, "50000", "encoder", dashboard.key).returncode != 0:
        pytest.skip("the JSON encoder itself overflows the stack at this depth here")
    done = run(DEEP_PROGRAM, tmp_path, "50000", where, dashboard.key)
    assert done.returncode == 0, done.stderr[-2000:]
    # The body went out whole: the service itself refuses JSON this deep.
    refused = "Failed to start job: <Response [400]>" if where == "config" else "Failed to upload log: <Response [400]>"
    assert done.stdout.splitlines()[0] == f"Failed with {refused}"


# --------------------------------------------------- the way a program exits

EXIT_PROGRAM = textwrap.dedent(
    """
    import sys, threading
    from tavrin import dashclient

    key, how, status = sys.argv[1], sys.argv[2], eval(sys.argv[3])
    client = dashclient.TavrinLogger(key, {})
    client.log(0, {"loss": {"a": 1.0}}, {})
    print("job", client.job_id, flush=True)
    if how == "thread":  # ends that thread only
        worker = threading.Thread(target=sys.exit, args=status)
        worker.start()
        worker.join()
    elif how == "caught":  # and the program goes on
        try:
            sys.exit(*status)
        except SystemExit:
            pass
        client.log(1, {"loss": {"a": 2.0}}, {})
    else:
        sys.exit(*status)
    """
)


@pytest.mark.parametrize(
    "how,status,code,message",
    [("main", "()", 0, None), ("main", "(None,)", 0, None), ("main", "(0,)", 0, None), ("main", "(False,)", 0, None),
     ("main", "(3,)", 3, "SystemExit: 3"), ("main", "(True,)", 1, "SystemExit: True"),
     ("main", "('the data is bad',)", 1, "SystemExit: the data is bad"),
     ("thread", "(4,)", 0, None), ("caught", "(5,)", 0, None)],
    ids=["bare", "none", "zero", "false", "three", "true", "text", "other-thread", "caught"],
)
def test_a_program_that_exits_with_a_failing_status_ends_its_job_with_an_error(
    dashboard, tmp_path, how, status, code, message
):
    done = run(EXIT_PROGRAM, tmp_path, dashboard.key, how, status)
    assert done.returncode == code, done.stderr
    job = job_of(done)
    assert done.stdout.splitlines()[1:] == ([] if message is None else [f"Failed with {message}"]) + ["Finishing..."]
    end = json.loads((dashboard.job(job) / "end.json").read_text())
    assert end == {"job_id": job, "error": message is not None, "error_message": message}


def test_an_end_refused_at_exit_is_one_line(service, tmp_path):
    dashboard = service("--refuse", "end=500")
    done = run(EXIT_PROGRAM, tmp_path, dashboard.key, "main", "(2,)", env={"TAVRIN_DASHBOARD_URL": dashboard.url})
    assert done.returncode == 2
    assert done.stderr == "Failed to end job: <Response [500]>\n"
    assert not (dashboard.job(job_of(done)) / "end.json").exists()
