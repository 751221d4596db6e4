"""The local results dashboard service on its own, over real HTTP."""
import concurrent.futures
import contextlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

from conftest import DASHBOARD_KEY, DASHBOARD_SERVER, start_dashboard, stop_dashboard


def post(dashboard, endpoint, body, key=None):
    headers = {"x-api-key": dashboard.key if key is None else key}
    return requests.post(f"{dashboard.url}/events/job/{endpoint}", json=body, headers=headers, timeout=10)


def start(dashboard):
    return post(dashboard, "start", {"config": {"a": 1}}).json()["job_id"]


def upload(dashboard, job, name="x.png"):
    body = {"job_id": job, "step": 0, "entity_name": name, "content_type": "IMAGE/png"}
    return post(dashboard, "upload", body)


def test_listens_on_loopback_and_hands_out_upload_addresses_on_itself(dashboard):
    assert dashboard.url.startswith("http://127.0.0.1:") and dashboard.url.endswith("/api")
    reply = upload(dashboard, start(dashboard)).json()
    assert reply["upload_url"].startswith(dashboard.url[: -len("/api")] + "/upload/")
    assert len(reply["upload_url"].rsplit("/", 1)[1]) >= 40  # an unguessable token


@pytest.mark.parametrize("key", [None, "", "wrong"], ids=["missing", "empty", "wrong"])
@pytest.mark.parametrize("endpoint", ["start", "upload", "record", "end"])
def test_only_its_own_access_key_is_accepted(dashboard, endpoint, key):
    job = start(dashboard)
    headers = {} if key is None else {"x-api-key": key}
    r = requests.post(f"{dashboard.url}/events/job/{endpoint}", json={"job_id": job, "config": {}},
                      headers=headers, timeout=10)
    assert r.status_code == 401
    assert dashboard.events(job)[1:] == []


@pytest.mark.parametrize("name", ["../x", "../../etc/passwd", "..", "", "a/b\\c.png", "\u00e9t\u00e9.png"])
def test_uploads_stay_inside_the_job_folder(dashboard, name):
    job = start(dashboard)
    reply = upload(dashboard, job, name).json()
    assert requests.put(reply["upload_url"], data=b"bytes", timeout=10).ok
    files = dashboard.job(job) / "files"
    assert [p.name for p in files.iterdir()] == [reply["key"]]
    assert (files / reply["key"]).read_bytes() == b"bytes"
    assert not reply["key"].startswith(".") and "/" not in reply["key"]


def test_upload_addresses_are_one_time(dashboard):
    url = upload(dashboard, start(dashboard)).json()["upload_url"]
    assert requests.put(url, data=b"1", timeout=10).ok
    assert requests.put(url, data=b"2", timeout=10).status_code == 404
    assert requests.put(url[:-4] + "abcd", data=b"3", timeout=10).status_code == 404


def test_a_job_takes_nothing_after_its_end_and_unknown_jobs_are_refused(dashboard):
    job = start(dashboard)
    url = upload(dashboard, job).json()["upload_url"]
    assert post(dashboard, "end", {"job_id": job, "error": False, "error_message": None}).ok
    assert requests.put(url, data=b"late", timeout=10).status_code == 409
    for endpoint in ["upload", "record", "end"]:
        assert post(dashboard, endpoint, {"job_id": job}).status_code == 409
        assert post(dashboard, endpoint, {"job_id": "nope"}).status_code == 404
    assert [e["event"] for e in dashboard.events(job)] == ["start", "upload", "end"]


def test_requests_without_a_job_are_kept_apart(dashboard):
    assert post(dashboard, "end", {"job_id": None, "error": True, "error_message": "m"}).ok
    assert post(dashboard, "record", {"step": 1, "job_id": None, "payload": {"data": []}}).ok
    assert dashboard.jobs() == []
    assert [e["event"] for e in dashboard.events(None)] == ["end", "record"]
    assert dashboard.lines(dashboard.job(None) / "ends.jsonl") == [{"job_id": None, "error": True,
                                                                    "error_message": "m"}]


def test_refusals_by_control_and_by_command_line(dashboard, tmp_path):
    dashboard.refuse("record", 418, times=2)
    job = start(dashboard)
    body = {"step": 0, "job_id": job, "payload": {}}
    assert [post(dashboard, "record", body).status_code for _ in range(3)] == [418, 418, 200]
    dashboard.refuse("start", 503)
    assert [post(dashboard, "start", {"config": {}}).status_code for _ in range(2)] == [503, 503]
    dashboard.refuse("start", None)
    assert post(dashboard, "start", {"config": {}}).ok

    process, url = start_dashboard(tmp_path / "data", "--refuse", "end=502:1", "--refuse", "put=0")
    try:
        headers = {"x-api-key": dashboard.key}
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).json()
        end = {"job_id": job["job_id"], "error": False, "error_message": None}
        codes = [requests.post(f"{url}/events/job/end", json=end, headers=headers, timeout=10).status_code
                 for _ in range(2)]
        assert codes == [502, 200]
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).json()
        reply = requests.post(f"{url}/events/job/upload", json={**job, "entity_name": "x"}, headers=headers,
                              timeout=10).json()
        with pytest.raises(requests.exceptions.ConnectionError):
            requests.put(reply["upload_url"], data=b"x", timeout=10)
    finally:
        stop_dashboard(process)


def test_jobs_survive_a_restart(dashboard, tmp_path):
    data = tmp_path / "data"
    process, url = start_dashboard(data)
    headers = {"x-api-key": dashboard.key}
    try:
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10)
        job = job.json()["job_id"]
    finally:
        stop_dashboard(process)
    process, url = start_dashboard(data)
    try:
        record = {"step": 1, "job_id": job, "payload": {"data": []}}
        assert requests.post(f"{url}/events/job/record", json=record, headers=headers, timeout=10).ok
    finally:
        stop_dashboard(process)
    assert (data / job / "records.jsonl").read_text().count("\n") == 1


def test_refuses_to_start_without_an_access_key(tmp_path):
    done = subprocess.run([sys.executable, str(DASHBOARD_SERVER), "--port", "0", "--data", str(tmp_path)],
                          capture_output=True, text=True, timeout=30, env={"PATH": ""})
    assert done.returncode != 0 and "access key" in done.stderr


def test_upload_names_stay_unique_across_restarts(dashboard, tmp_path):
    data = tmp_path / "data"
    headers = {"x-api-key": dashboard.key}

    def upload_address(url, job):
        body = {"job_id": job, "step": 0, "entity_name": "x.png", "content_type": "IMAGE/png"}
        return requests.post(f"{url}/events/job/upload", json=body, headers=headers, timeout=10).json()

    process, url = start_dashboard(data)
    try:
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10)
        job = job.json()["job_id"]
        unused, stored = upload_address(url, job), upload_address(url, job)  # the first is never used
        assert requests.put(stored["upload_url"], data=b"first", timeout=10).ok
    finally:
        stop_dashboard(process)
    process, url = start_dashboard(data)
    try:
        after = upload_address(url, job)
        assert after["key"] not in (unused["key"], stored["key"])
        assert requests.put(after["upload_url"], data=b"second", timeout=10).ok
    finally:
        stop_dashboard(process)
    files = data / job / "files"
    assert (files / stored["key"]).read_bytes() == b"first"
    assert (files / after["key"]).read_bytes() == b"second"


def exchange(url, request, half_close=False, wait=5.0):
    """Sends raw bytes to the service; returns what it answers before it closes
    the connection or `wait` seconds pass."""
    host, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
    with socket.create_connection((host, int(port)), timeout=wait) as conn:
        conn.sendall(request)
        if half_close:
            conn.shutdown(socket.SHUT_WR)
        answer = b""
        try:
            while chunk := conn.recv(65536):
                answer += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return answer


def raw_post(endpoint, body, length=None, key=None):
    head = f"POST /api/events/job/{endpoint} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    if key is not None:
        head += f"x-api-key: {key}\r\n"
    head += f"Content-Length: {len(body) if length is None else length}\r\n\r\n"
    return head.encode() + body


@pytest.mark.parametrize("key", [None, "wrong"], ids=["missing", "wrong"])
def test_a_request_without_the_key_is_refused_before_its_body_is_read(dashboard, key):
    # 60 MB announced and none of it sent: the refusal cannot wait for the body.
    began = time.monotonic()
    answer = exchange(dashboard.url, raw_post("start", b"", length=60_000_000, key=key))
    assert answer.split(b"\r\n", 1)[0].endswith(b" 401 Unauthorized")
    assert time.monotonic() - began < 4
    assert dashboard.jobs() == []


@pytest.mark.parametrize("endpoint,body", [("start", b'{"config": {"a": 1}}'),
                                           ("end", b'{"job_id": null, "error": false}')],
                         ids=["start", "end"])
def test_a_body_shorter_than_its_length_is_refused(dashboard, endpoint, body):
    answer = exchange(dashboard.url, raw_post(endpoint, body, length=100, key=dashboard.key), half_close=True)
    assert answer.split(b"\r\n", 1)[0].endswith(b" 400 Bad Request")
    assert dashboard.jobs() == [] and dashboard.events(None) == []


@pytest.mark.parametrize("stops_in", ["headers", "body", "upload"])
def test_a_request_that_stops_halfway_is_closed_after_the_idle_time(tmp_path, stops_in):
    process, url = start_dashboard(tmp_path / "data", "--idle-timeout", "0.5")
    headers = {"x-api-key": DASHBOARD_KEY}
    try:
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).json()
        address = requests.post(f"{url}/events/job/upload", json={**job, "entity_name": "x.png"}, headers=headers,
                                timeout=10).json()["upload_url"]
        sent = {"headers": b"POST /api/events/job/start HTTP/1.1\r\nHost: x\r\n",
                "body": raw_post("start", b'{"config"', length=100, key=DASHBOARD_KEY),
                "upload": f"PUT /upload/{address.rsplit('/', 1)[1]} HTTP/1.1\r\nHost: x\r\n"
                          f"Content-Length: 100\r\n\r\npartial".encode()}[stops_in]
        began = time.monotonic()
        assert exchange(url, sent, wait=10) == b""  # closed without an answer
        assert 0.4 < time.monotonic() - began < 5
        assert requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).ok
    finally:
        stop_dashboard(process)
    assert list((tmp_path / "data" / job["job_id"] / "files").iterdir()) == []  # no partial upload kept


DEEP = b"[" * 100_000 + b"]" * 100_000


@pytest.mark.parametrize(
    "path,body",
    [("/api/events/job/start", DEEP),
     ("/api/events/job/record", b'{"step": 0, "job_id": null, "payload": ' + DEEP + b"}"),
     ("/api/control/refuse", b'{"endpoint": "record", "status": "teapot"}'),
     ("/api/control/refuse", b'{"endpoint": "record", "status": 500, "times": "twice"}'),
     ("/api/control/refuse", b'{"endpoint": "record", "status": 5000}'),
     ("/api/control/delay", b'{"endpoint": "record", "seconds": "soon"}'),
     ("/api/control/delay", b'{"endpoint": "record", "seconds": -1}'),
     ("/api/control/delay", b'{"endpoint": "record", "seconds": NaN}')],
    ids=["deep-start", "deep-record", "status-text", "times-text", "status-range", "seconds-text",
         "seconds-negative", "seconds-nan"],
)
def test_malformed_bodies_are_answered_with_400(dashboard, path, body):
    r = requests.post(dashboard.url[: -len("/api")] + path, data=body,
                      headers={"x-api-key": dashboard.key, "Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 400 and r.json()["error"]
    # The service is unchanged and still answers.
    job = start(dashboard)
    assert post(dashboard, "record", {"step": 0, "job_id": job, "payload": {}}).ok
    assert dashboard.events(None) == []


# ---------------------------------------------------------------- storage

def limit_file_size(limit):
    """Runs in the service's process: no file of it may grow past `limit`
    bytes, and a write past it fails (EFBIG) instead of killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def raw_lines(path):
    """The lines of a stored file, each required to be whole JSON."""
    text = path.read_bytes().decode() if path.exists() else ""
    assert text == "" or text.endswith("\n"), "a line cut short"
    return [json.loads(line) for line in text.splitlines()]


def record(job, step, size=10):
    return {"step": step, "job_id": job, "payload": {"data": [{"name": "s", "type": "STRING", "value": "x" * size,
                                                               "priority": 1}]}}


def test_a_full_disk_stores_each_request_whole_or_not_at_all(tmp_path):
    limit = 24_000
    data = tmp_path / "data"
    process, url = start_dashboard(data, preexec_fn=limit_file_size(limit))
    headers = {"x-api-key": DASHBOARD_KEY}

    def send(endpoint, body):
        r = requests.post(f"{url}/events/job/{endpoint}", json=body, headers=headers, timeout=10)
        assert r.status_code in (200, 507), r.text  # always an answer, never a dropped connection
        assert r.ok or "could not be stored" in r.json()["error"]
        return r

    try:
        assert send("start", {"config": {"big": "x" * limit}}).status_code == 507
        assert sorted(p.name for p in data.iterdir()) == ["unassigned"]  # no job folder left behind
        job = send("start", {"config": {"a": 1}}).json()["job_id"]
        address = send("upload", {"job_id": job, "step": 0, "entity_name": "x.png", "content_type": "IMAGE/png"})
        put = requests.put(address.json()["upload_url"], data=b"x" * (limit + 1000), timeout=10)
        assert put.status_code == 507 and put.json()["error"]
        assert list((data / job / "files").iterdir()) == []
        # Lines of growing size, so that one of them is cut by the limit part way.
        accepted = [step for step in range(80) if send("record", record(job, step, 100 + 7 * step)).ok]
        assert 0 < len(accepted) < 80
        assert send("end", {"job_id": job, "error": False, "error_message": None}).status_code == 507
        assert not (data / job / "end.json").exists()
    finally:
        stop_dashboard(process)
    records = raw_lines(data / job / "records.jsonl")
    events = raw_lines(data / job / "events.jsonl")
    assert [r["step"] for r in records] == accepted  # exactly the records answered 200
    assert [e["body"] for e in events if e["event"] == "record"] == records
    assert [e["event"] for e in events if e["event"] != "record"] == ["start", "upload"]

    process, url = start_dashboard(data)  # the disk has room again
    try:
        assert send("record", record(job, 100)).ok
        assert send("end", {"job_id": job, "error": False, "error_message": None}).ok
    finally:
        stop_dashboard(process)
    assert [r["step"] for r in raw_lines(data / job / "records.jsonl")] == accepted + [100]
    assert [e["event"] for e in raw_lines(data / job / "events.jsonl")][-2:] == ["record", "end"]


def test_a_restart_drops_lines_cut_short(tmp_path):
    # What a service stopped in the middle of a write leaves: a record without
    # its event, and half of a further line in each file.
    data = tmp_path / "data"
    process, url = start_dashboard(data)
    headers = {"x-api-key": DASHBOARD_KEY}
    try:
        job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).json()
        job = job["job_id"]
        requests.post(f"{url}/events/job/record", json=record(job, 1), headers=headers, timeout=10).raise_for_status()
    finally:
        stop_dashboard(process)
    folder = data / job
    with open(folder / "records.jsonl", "a") as f:
        f.write(json.dumps(record(job, 2)) + "\n" + '{"step": 3, "job_')
    with open(folder / "events.jsonl", "a") as f:
        f.write('{"event": "record", "bo')
    process, url = start_dashboard(data)
    try:
        requests.post(f"{url}/events/job/record", json=record(job, 4), headers=headers, timeout=10).raise_for_status()
    finally:
        stop_dashboard(process)
    assert [r["step"] for r in raw_lines(folder / "records.jsonl")] == [1, 4]
    assert [e["body"]["step"] for e in raw_lines(folder / "events.jsonl") if e["event"] == "record"] == [1, 4]


def test_a_refused_request_leaves_nothing_behind(dashboard):
    # Bodies nested around the depth the service can take: each is stored whole
    # or refused with nothing of it kept.
    job = start(dashboard)
    key = {"x-api-key": dashboard.key, "Content-Type": "application/json"}
    records, starts = [], []
    for depth in range(900, 1000):
        nested = "[" * depth + "]" * depth
        body = f'{{"step": {depth}, "job_id": "{job}", "payload": {nested}}}'
        records.append(requests.post(f"{dashboard.url}/events/job/record", data=body, headers=key, timeout=10))
        body = f'{{"config": {nested}}}'
        starts.append(requests.post(f"{dashboard.url}/events/job/start", data=body, headers=key, timeout=10))
    for replies in (records, starts):
        assert {r.status_code for r in replies} == {200, 400}
    kept = (dashboard.job(job) / "records.jsonl").read_text().splitlines()
    assert len(kept) == sum(r.ok for r in records)
    assert (dashboard.job(job) / "events.jsonl").read_text().count('{"event": "record"') == len(kept)
    assert len(dashboard.jobs()) == 1 + sum(r.ok for r in starts)
    assert len([p for p in dashboard.data.iterdir() if p.is_dir()]) == len(dashboard.jobs()) + 1  # + unassigned


def test_an_upload_killed_halfway_leaves_no_file_under_its_name(tmp_path):
    data = tmp_path / "data"
    process, url = start_dashboard(data)
    headers = {"x-api-key": DASHBOARD_KEY}
    job = requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).json()["job_id"]
    reply = requests.post(f"{url}/events/job/upload", json={"job_id": job, "entity_name": "big.bin"},
                          headers=headers, timeout=10).json()
    files = data / job / "files"
    port = int(url.rsplit(":", 1)[1].split("/")[0])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(f"PUT /upload/{reply['upload_url'].rsplit('/', 1)[1]} HTTP/1.1\r\nHost: x\r\n"
                     f"Content-Length: 8000000\r\n\r\n".encode() + b"x" * 3_000_000)
        deadline = time.monotonic() + 10
        while not any(p.stat().st_size for p in files.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.01)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)
    assert any(p.stat().st_size for p in files.iterdir())  # it was killed while writing
    assert not (files / reply["key"]).exists()
    process, url = start_dashboard(data)
    try:
        again = requests.post(f"{url}/events/job/upload", json={"job_id": job, "entity_name": "big.bin"},
                              headers=headers, timeout=10).json()
        assert again["key"] != reply["key"]
    finally:
        stop_dashboard(process)
    assert list(files.iterdir()) == []  # the half file is gone after the restart


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A data folder as a real service leaves it: an open job with a record and
    two uploaded files, an ended job, and a record, an uploaded file and an end
    without a job.  Tests turn a copy of it into what a kill in the middle of a
    request leaves."""
    data = tmp_path_factory.mktemp("stored") / "data"
    process, url = start_dashboard(data)

    def send(endpoint, body):
        r = requests.post(f"{url}/events/job/{endpoint}", json=body, headers={"x-api-key": DASHBOARD_KEY},
                          timeout=10)
        r.raise_for_status()
        return r.json()

    try:
        jobs = {}
        for name in ("open", "ended"):
            jobs[name] = send("start", {"config": {"lr": 0.1, "layers": [64, 32], "name": f"{name} \u00e9"}})["job_id"]
            send("record", record(jobs[name], 0))
        for name in ("a.png", "b.png"):
            reply = send("upload", {"job_id": jobs["open"], "step": 0, "entity_name": name,
                                    "content_type": "IMAGE/png"})
            requests.put(reply["upload_url"], data=name.encode() * 100, timeout=10).raise_for_status()
        send("end", {"job_id": jobs["ended"], "error": True, "error_message": "ValueError: 1.5"})
        send("record", record(None, 0))
        reply = send("upload", {"job_id": None, "step": 0, "entity_name": "x.png", "content_type": "IMAGE/png"})
        requests.put(reply["upload_url"], data=b"x.png", timeout=10).raise_for_status()
        send("end", {"job_id": None, "error": True, "error_message": "RuntimeError: no job"})
    finally:
        stop_dashboard(process)
    return data, jobs


@pytest.fixture
def killed(stored, tmp_path):
    """A copy of the stored data folder, for a test to cut into a killed state."""
    data, jobs = stored
    shutil.copytree(data, tmp_path / "data", symlinks=True)
    return tmp_path / "data", jobs


@contextlib.contextmanager
def restarted(data):
    """The service started again on `data`; yields a function that posts to it."""
    process, url = start_dashboard(data)
    try:
        yield lambda endpoint, body: requests.post(f"{url}/events/job/{endpoint}", json=body,
                                                   headers={"x-api-key": DASHBOARD_KEY}, timeout=10)
    finally:
        stop_dashboard(process)


def half(line):
    return line[: len(line) // 2]


# What a kill during a job start leaves beside an empty files/, made from the
# whole config.json and start event line; and whether the start is kept.
HALF_STARTS = {
    "nothing-written": (lambda config, start: {}, False),
    "config-half-written": (lambda config, start: {".config.json.part": half(config)}, False),
    "start-line-cut": (lambda config, start: {"config.json": config, "events.jsonl": half(start)}, False),
    "start-line-cut-before-config": (lambda config, start: {"events.jsonl": half(start)}, False),
    "config-not-renamed-after-start-line": (lambda config, start: {"events.jsonl": start,
                                                                   ".config.json.part": config}, True),
}


@pytest.mark.parametrize("state", HALF_STARTS.values(), ids=HALF_STARTS.keys())
def test_a_restart_keeps_a_job_start_whole_or_removes_all_of_it(killed, state):
    data, jobs = killed
    folder = data / jobs["open"]
    config = (folder / "config.json").read_bytes()
    start = (folder / "events.jsonl").read_bytes().splitlines(keepends=True)[0]
    leftovers, kept = state
    shutil.rmtree(folder)
    (folder / "files").mkdir(parents=True)
    for name, content in leftovers(config, start).items():
        (folder / name).write_bytes(content)
    with restarted(data) as send:
        assert send("record", record(jobs["open"], 1)).status_code == (200 if kept else 404)
    if kept:
        assert sorted(p.name for p in folder.iterdir()) == ["config.json", "events.jsonl", "files", "records.jsonl"]
        assert (folder / "config.json").read_bytes() == config
        assert [e["event"] for e in raw_lines(folder / "events.jsonl")] == ["start", "record"]
    else:
        assert not folder.exists()


@pytest.mark.parametrize("put_line", ["missing", "cut"])
def test_a_restart_removes_an_uploaded_file_whose_put_is_not_logged(killed, put_line):
    # Killed after the file took its key, before its put event was whole: its
    # client had no answer.
    data, jobs = killed
    folder = data / jobs["open"]
    *before, put = (folder / "events.jsonl").read_bytes().splitlines(keepends=True)
    assert put.startswith(b'{"event": "put"')
    (folder / "events.jsonl").write_bytes(b"".join(before) + (half(put) if put_line == "cut" else b""))
    logged, unlogged = sorted(p.name for p in (folder / "files").iterdir())
    with restarted(data) as send:
        again = send("upload", {"job_id": jobs["open"], "step": 1, "entity_name": "b.png"}).json()
    assert again["key"] not in (logged, unlogged)
    assert [p.name for p in (folder / "files").iterdir()] == [logged]
    assert (folder / "files" / logged).read_bytes() == b"a.png" * 100
    assert [e["key"] for e in raw_lines(folder / "events.jsonl") if e["event"] == "put"] == [logged]


# What a kill during a job's end leaves, made from the whole end.json and end
# event line: the tail of events.jsonl, the files beside it, and whether the
# end is kept.
HALF_ENDS = {
    "end-json-not-renamed-after-end-line": (lambda end, line: (line, {".end.json.part": end}), True),
    "end-json-without-end-line": (lambda end, line: (b"", {"end.json": end}), False),
    "end-line-cut": (lambda end, line: (half(line), {"end.json": end}), False),
}


@pytest.mark.parametrize("state", HALF_ENDS.values(), ids=HALF_ENDS.keys())
def test_a_restart_keeps_an_end_whole_or_not_at_all(killed, state):
    data, jobs = killed
    folder = data / jobs["ended"]
    end = (folder / "end.json").read_bytes()
    *before, line = (folder / "events.jsonl").read_bytes().splitlines(keepends=True)
    assert line.startswith(b'{"event": "end"')
    leftovers, kept = state
    tail, beside = leftovers(end, line)
    (folder / "end.json").unlink()
    (folder / "events.jsonl").write_bytes(b"".join(before) + tail)
    for name, content in beside.items():
        (folder / name).write_bytes(content)
    with restarted(data) as send:
        assert send("record", record(jobs["ended"], 1)).status_code == (409 if kept else 200)
    events = [e["event"] for e in raw_lines(folder / "events.jsonl")]
    assert not list(folder.glob(".*"))
    if kept:
        assert (folder / "end.json").read_bytes() == end
        assert events == ["start", "record", "end"]
    else:
        assert not (folder / "end.json").exists()
        assert events == ["start", "record", "record"]


def test_the_stored_end_sent_again_is_answered_as_stored(killed):
    # A client that missed the answer to its end sends it again, here to a
    # service started since: the same end is taken as stored, another refused.
    data, jobs = killed
    folder = data / jobs["ended"]
    end = json.loads((folder / "end.json").read_text())
    events = (folder / "events.jsonl").read_bytes()
    with restarted(data) as send:
        assert [send("end", end).json() for _ in range(2)] == [{"ok": True}] * 2
        assert send("end", {**end, "error_message": "another"}).status_code == 409
    assert (folder / "events.jsonl").read_bytes() == events
    assert json.loads((folder / "end.json").read_text()) == end


def snapshot(folder):
    """What a folder stores: its files by name, hidden ones (a write's scratch) left out."""
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("[!.]*")) if p.is_file()}


def link_from_outside(path, outside):
    """Makes `path` a hard link of the file `outside`, holding the file's own
    lines and half of another, which a start-up would cut off; returns its bytes."""
    outside.write_bytes((path.read_bytes() if path.exists() else b"") + b'{"half')
    path.unlink(missing_ok=True)
    os.link(outside, path)
    return outside.read_bytes()


# A file of a folder hard-linked to one outside the data folder: (the folder,
# the request that would write through it, its answer when the link was there
# at start-up, when it was planted while running, or None where that cannot
# be: an upload address does not outlive the service).
HARD_LINKS = {
    "records.jsonl": ("open", "record", 404, 500),
    "events.jsonl": ("open", "record", 404, 500),
    "ends.jsonl": ("unassigned", "end", 500, 500),
    ".end.json.part": ("open", "end", 200, 200),
    "files/.{key}.part": ("open", "put", None, 500),
}


@pytest.mark.parametrize("name,when", [(name, when) for name, (*_, at_start, running) in HARD_LINKS.items()
                                       for when, status in (("start-up", at_start), ("running", running))
                                       if status is not None])
def test_a_file_hard_linked_from_outside_is_never_written_through(killed, tmp_path, name, when):
    data, jobs = killed
    where, kind, *statuses = HARD_LINKS[name]
    status = statuses[when == "running"]
    job = jobs.get(where)  # None for the unassigned folder
    folder = data / (job or where)
    outside = tmp_path / "outside"
    if when == "start-up":
        planted = link_from_outside(folder / name, outside)
    with restarted(data) as send:
        address = send("upload", {"job_id": job, "step": 1, "entity_name": "x.png"}).json() if kind == "put" else {}
        if when == "running":
            planted = link_from_outside(folder / name.format(**address), outside)
        kept = snapshot(folder)
        if kind == "put":
            r = requests.put(address["upload_url"], data=b"bytes", timeout=10)
        else:
            r = send(kind, record(job, 1) if kind == "record" else {"job_id": job, "error": False,
                                                                    "error_message": None})
        assert r.status_code == status
    assert outside.read_bytes() == planted
    if status != 200:
        assert snapshot(folder) == kept  # nothing of the request stored
    log = Path(f"{data}.log").read_text().splitlines()
    assert len(log) == (when == "start-up" and status != 200) and all(folder.name in line for line in log)


# A file of the unassigned folder hard-linked to one outside the data folder
# before start-up, and the answer to each request for that folder: a log that
# cannot be cut back leaves the folder unusable, a file that is only ever
# removed or never written again costs nothing.
UNASSIGNED_LINKS = {
    "ends.jsonl": 500,
    "records.jsonl": 500,
    "events.jsonl": 500,
    "files/.0002-x.png.part": 200,
    "files/0001-x.png": 200,
}


@pytest.mark.parametrize("name,status", UNASSIGNED_LINKS.items(), ids=UNASSIGNED_LINKS.keys())
def test_an_unassigned_folder_that_cannot_be_made_whole_stores_nothing(killed, tmp_path, name, status):
    # Taking requests there would hand out upload names again and glue lines onto a half one.
    data, _ = killed
    folder = data / "unassigned"
    outside = tmp_path / "outside"
    planted = link_from_outside(folder / name, outside)
    kept = {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    with restarted(data) as send:
        answers = [send("record", record(None, 1)),
                   send("upload", {"job_id": None, "step": 1, "entity_name": "x.png"}),
                   send("end", {"job_id": None, "error": False, "error_message": None})]
        assert [r.status_code for r in answers] == [status] * 3
        if status == 200:
            assert answers[1].json()["key"] == "0002-x.png"
        else:
            assert all("cannot be stored" in r.json()["error"] for r in answers)
    assert outside.read_bytes() == planted
    if status != 200:
        assert {p: p.read_bytes() for p in folder.rglob("*") if p.is_file()} == kept
    log = Path(f"{data}.log").read_text().splitlines()
    assert len(log) == (status != 200) and all("unassigned" in line for line in log)


@pytest.mark.parametrize("name", ["files/.0009-x.png.part", ".end.json.part"])
def test_a_folder_named_like_a_leftover_does_not_cost_its_job(killed, name):
    data, jobs = killed
    folder = data / jobs["open"]
    (folder / name).mkdir()
    (folder / name / "inside").write_bytes(b"kept")
    with restarted(data) as send:
        assert send("record", record(jobs["open"], 1)).status_code == 200
        assert send("end", {"job_id": jobs["open"], "error": False, "error_message": None}).status_code == 200
    assert [r["step"] for r in raw_lines(folder / "records.jsonl")] == [0, 1]
    assert (folder / name / "inside").read_bytes() == b"kept"  # none of the service's: left alone


def test_a_large_record_does_not_hold_up_other_jobs(dashboard):
    big_job, small_job = start(dashboard), start(dashboard)
    entry = {"name": "p", "type": "NUMBER", "value": {f"class {i}": i / 7 for i in range(10)}, "priority": 3}
    big = json.dumps({"step": 0, "job_id": big_job, "payload": {"data": [entry] * 150_000}}).encode()  # 51 MB
    port = int(dashboard.url.rsplit(":", 1)[1].split("/")[0])
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        conn.sendall(raw_post("record", big, key=dashboard.key))
        # The large record is still being stored while the small ones come and go.
        for step in range(5):
            assert post(dashboard, "record", record(small_job, step)).ok
        conn.settimeout(0)
        with pytest.raises(BlockingIOError):
            conn.recv(1)
        conn.settimeout(60)
        assert conn.recv(65536).split(b"\r\n", 1)[0].endswith(b" 200 OK")
    assert len(dashboard.lines(dashboard.job(small_job) / "records.jsonl")) == 5
    assert (dashboard.job(big_job) / "records.jsonl").stat().st_size > len(big)


# ---------------------------------------------------------------- requests

def test_a_slow_request_is_closed_at_its_deadline(tmp_path):
    process, url = start_dashboard(tmp_path / "data", "--request-timeout", "1", "--idle-timeout", "10")
    port = int(url.rsplit(":", 1)[1].split("/")[0])
    try:
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            try:
                for byte in b"POST /api/events/job/start HTTP/1.1\r\nHost: x\r\nx-trickle: " + b"a" * 200:
                    conn.sendall(bytes([byte]))
                    time.sleep(0.1)
                    assert time.monotonic() - began < 8, "a request trickling its headers is never closed"
            except (BrokenPipeError, ConnectionResetError):
                pass
            assert conn.recv(100) == b""
        assert time.monotonic() - began < 8
    finally:
        stop_dashboard(process)


def test_headers_are_bounded(dashboard):
    padding = "".join(f"x-pad-{i}: {'a' * 1000}\r\n" for i in range(40))
    request = f"POST /api/events/job/start HTTP/1.1\r\nHost: x\r\n{padding}Content-Length: 2\r\n\r\n{{}}"
    answer = exchange(dashboard.url, request.encode())
    assert answer.split(b"\r\n", 1)[0].endswith(b" 431 Request Header Fields Too Large")


def test_connections_beyond_the_cap_wait_their_turn(tmp_path):
    process, url = start_dashboard(tmp_path / "data", "--max-connections", "2", "--idle-timeout", "20")
    port = int(url.rsplit(":", 1)[1].split("/")[0])
    headers = {"x-api-key": DASHBOARD_KEY}
    try:
        stalled = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(2)]
        for conn in stalled:
            conn.sendall(b"POST /api/events/job/start HTTP/1.1\r\n")
        time.sleep(0.3)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(requests.post, f"{url}/events/job/start", json={"config": {}}, headers=headers,
                                  timeout=15)
            with pytest.raises(concurrent.futures.TimeoutError):
                waiting.result(timeout=1)
            stalled.pop().close()
            assert waiting.result(timeout=10).ok
        stalled.pop().close()
    finally:
        stop_dashboard(process)


@pytest.mark.parametrize("text", ["NaN", "Infinity", "-Infinity", "1e400"])
def test_bodies_with_numbers_json_lacks_are_refused(dashboard, text):
    job = start(dashboard)
    body = f'{{"step": 0, "job_id": "{job}", "payload": {{"data": [{{"value": {{"loss": {text}}}}}]}}}}'
    r = requests.post(f"{dashboard.url}/events/job/record", data=body,
                      headers={"x-api-key": dashboard.key, "Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 400 and r.json()["error"]
    assert not (dashboard.job(job) / "records.jsonl").exists()
    assert [e["event"] for e in dashboard.events(job)] == ["start"]


# A body of each endpoint with an integer spliced in, and integers around and
# past a double's range with the answer each gets.
INTEGER_BODIES = {
    "start": '{{"config": {{"n": {n}}}}}',
    "record": '{{"step": 0, "job_id": "{job}", "payload": {{"data": [{{"value": {{"n": {n}}}}}]}}}}',
    "upload": '{{"job_id": "{job}", "step": {n}, "entity_name": "x.png"}}',
    "end": '{{"job_id": "{job}", "error": false, "error_message": null, "code": {n}}}',
}
INTEGERS = {
    "largest-double": (str(int(sys.float_info.max)), 200),
    "309-digits-past-it": ("9" * 309, 400),
    "400-digits": ("-" + "9" * 400, 400),
    "5000-digits": ("9" * 5000, 400),  # past Python's own limit on reading one
}


@pytest.mark.parametrize("number,status", INTEGERS.values(), ids=INTEGERS.keys())
@pytest.mark.parametrize("endpoint", INTEGER_BODIES)
def test_integers_too_large_for_a_double_are_refused(dashboard, endpoint, number, status):
    job = start(dashboard)
    kept = snapshot(dashboard.data)
    body = INTEGER_BODIES[endpoint].format(job=job, n=number)
    r = requests.post(f"{dashboard.url}/events/job/{endpoint}", data=body,
                      headers={"x-api-key": dashboard.key, "Content-Type": "application/json"}, timeout=10)
    assert r.status_code == status, r.text
    if status == 400:
        assert "too large for a double" in r.json()["error"]
        assert snapshot(dashboard.data) == kept
    else:
        stored = r.json().get("job_id", job)
        assert number in (dashboard.job(stored) / "events.jsonl").read_text().splitlines()[-1]
        assert dashboard.events(stored)  # and read back as JSON


@pytest.mark.parametrize("lengths,status", [(("2", "3"), 400), (("2, 3",), 400), (("2", "2"), 200)],
                         ids=["two-headers", "list", "same-twice"])
def test_content_lengths_must_agree(dashboard, lengths, status):
    head = "POST /api/events/job/end HTTP/1.1\r\nHost: x\r\nx-api-key: %s\r\n" % dashboard.key
    head += "".join(f"Content-Length: {n}\r\n" for n in lengths)
    answer = exchange(dashboard.url, (head + "\r\n{}").encode(), half_close=True)
    assert answer.split(b"\r\n", 1)[0].split(b" ")[1] == str(status).encode()


def test_control_endpoints_answer_only_when_enabled(tmp_path):
    process, url = start_dashboard(tmp_path / "data", "--delay", "end=0")
    headers = {"x-api-key": DASHBOARD_KEY}
    try:
        for kind, body in [("refuse", {"endpoint": "start", "status": 500}), ("delay", {"endpoint": "start",
                                                                                         "seconds": 5})]:
            assert requests.post(f"{url}/control/{kind}", json=body, headers=headers, timeout=10).status_code == 404
        began = time.monotonic()
        assert requests.post(f"{url}/events/job/start", json={"config": {}}, headers=headers, timeout=10).ok
        assert time.monotonic() - began < 4
    finally:
        stop_dashboard(process)


@pytest.mark.parametrize("planted,request_kind", [("records.jsonl", "record"), ("events.jsonl", "record"),
                                                  ("files", "put"), ("end.json", "end")])
def test_planted_links_are_not_followed(dashboard, tmp_path, planted, request_kind):
    job = start(dashboard)
    address = upload(dashboard, job).json()["upload_url"]
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "target"
    if planted == "files":
        target.mkdir()
        shutil.rmtree(dashboard.job(job) / "files")
    else:
        target.write_text("")
        (dashboard.job(job) / planted).unlink(missing_ok=True)
    (dashboard.job(job) / planted).symlink_to(target)
    if request_kind == "record":
        r = post(dashboard, "record", record(job, 0))
    elif request_kind == "put":
        r = requests.put(address, data=b"bytes", timeout=10)
    else:
        r = post(dashboard, "end", {"job_id": job, "error": False, "error_message": None})
    assert r.status_code == (200 if planted == "end.json" else 500)
    assert (list(target.iterdir()) == []) if target.is_dir() else (target.read_text() == "")


def test_a_linked_job_folder_is_not_taken_up(dashboard, tmp_path):
    job = start(dashboard)
    outside = tmp_path / "outside"
    (dashboard.job(job)).rename(outside)
    dashboard.job(job).symlink_to(outside)
    process, url = start_dashboard(dashboard.data)  # the service finds the folders at start-up
    try:
        r = requests.post(f"{url}/events/job/record", json=record(job, 0), headers={"x-api-key": dashboard.key},
                          timeout=10)
        assert r.status_code == 404
    finally:
        stop_dashboard(process)
    assert not (outside / "records.jsonl").exists()


# ---------------------------------------------------------------- load

# A training job's dashboard traffic as tavrin's client sends it: a job start, then every
# INTERVAL seconds a new thread with a connection of its own for one log (some with an
# image upload first), then the end.  It prints a summary as JSON.
LOAD_CLIENT = r'''
import json
import socket
import sys
import threading
import time

url, key, records, interval, uploads = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
host, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
port = int(port)


def request(method, path, body, key=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n"
    if key:
        head += f"x-api-key: {key}\r\nContent-Type: application/json\r\n"
    with socket.create_connection((host, port), timeout=60) as conn:
        conn.sendall(head.encode() + b"\r\n" + body)
        answer = bytearray()
        while chunk := conn.recv(65536):
            answer += chunk
    status = int(answer.split(b" ", 2)[1])
    return status, json.loads(answer.split(b"\r\n\r\n", 1)[1] or b"{}")


def post(endpoint, body):
    return request("POST", f"/api/events/job/{endpoint}", json.dumps(body).encode(), key)


began = time.monotonic()
try:
    status, reply = post("start", {"config": {"lr": 0.1, "steps": records}})
except Exception as error:  # noqa: BLE001 - a job that cannot start is what is counted
    status, reply = repr(error), None
summary = {"started": status == 200, "start_seconds": time.monotonic() - began, "failed": [], "keys": []}
if status != 200:
    summary["failed"].append(["start", status])
    print(json.dumps(summary))
    sys.exit(0)
job = reply["job_id"]
summary["job"] = job
every = records // uploads if uploads else 0
lock = threading.Lock()


def log(step):
    try:
        data = [{"name": "loss", "type": "NUMBER", "value": {"loss": 1.0 / (step + 1)}, "priority": 3}]
        if every and step % every == 0:
            status, reply = post("upload", {"job_id": job, "step": step, "entity_name": f"img{step}.png",
                                            "content_type": "IMAGE/png"})
            if status != 200:
                raise RuntimeError(f"upload address {status}")
            status, _ = request("PUT", "/upload/" + reply["upload_url"].rsplit("/", 1)[1], b"png%d" % step)
            if status != 200:
                raise RuntimeError(f"put {status}")
            with lock:
                summary["keys"].append([reply["key"], step])
            data.append({"name": "image", "type": "IMAGE", "value": {"key": reply["key"], "caption": None},
                         "priority": 1})
        status, _ = post("record", {"step": step, "job_id": job, "payload": {"data": data}})
        if status != 200:
            raise RuntimeError(f"record {status}")
    except Exception as error:  # noqa: BLE001 - every failure is counted, as the client reports it
        with lock:
            summary["failed"].append([step, repr(error)])


threads = []
next_at = time.monotonic()
for step in range(records):
    next_at += interval
    thread = threading.Thread(target=log, args=(step,))
    thread.start()
    threads.append(thread)
    time.sleep(max(0.0, next_at - time.monotonic()))
for thread in threads:
    thread.join()
summary["ended"] = post("end", {"job_id": job, "error": False, "error_message": None})[0] == 200
summary["seconds"] = time.monotonic() - began
print(json.dumps(summary))
'''


def run_jobs(url, clients, records, interval, uploads, stagger):
    """Starts `clients` jobs `stagger` seconds apart, each a process of its own;
    returns their summaries."""
    processes = []
    for _ in range(clients):
        processes.append(subprocess.Popen([sys.executable, "-c", LOAD_CLIENT, url, DASHBOARD_KEY, str(records),
                                           str(interval), str(uploads)], stdout=subprocess.PIPE, text=True))
        time.sleep(stagger)
    return [json.loads(p.communicate(timeout=300)[0]) for p in processes]


def test_the_load_of_twenty_training_jobs_is_stored_whole(tmp_path):
    data = tmp_path / "data"
    process, url = start_dashboard(data)
    try:
        jobs = run_jobs(url, clients=20, records=1000, interval=0.02, uploads=20, stagger=0.1)
        assert [j["started"] for j in jobs] == [True] * 20
        assert [j["failed"] for j in jobs] == [[]] * 20
        for j in jobs:
            folder = data / j["job"]
            assert sorted(r["step"] for r in raw_lines(folder / "records.jsonl")) == list(range(1000))
            assert len(j["keys"]) == 20 and j["ended"]
            assert sorted(p.name for p in (folder / "files").iterdir()) == sorted(key for key, _ in j["keys"])
            for key, step in j["keys"]:
                assert (folder / "files" / key).read_bytes() == b"png%d" % step
        # Closer together than the service can answer: the backlog grows, but every job still starts.
        jobs = run_jobs(url, clients=20, records=400, interval=0.005, uploads=4, stagger=0.05)
        assert [j["started"] for j in jobs] == [True] * 20
    finally:
        stop_dashboard(process)
