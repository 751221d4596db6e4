"""The local results dashboard service on its own, over real HTTP."""
import socket
import subprocess
import sys
import time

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
