"""The local results dashboard: receives tavrin's run reports and keeps them on disk.

A stand-in for the results-dashboard web service, small enough to read in one
sitting and built on the Python standard library alone.  It speaks the
protocol of tavrin.dashclient:

    POST /api/events/job/start   {"config"}                              -> {"job_id"}
    POST /api/events/job/upload  {"job_id", "step", "entity_name",
                                  "content_type"}                        -> {"upload_url", "key"}
    PUT  /upload/<token>         the file's bytes (one-time token, no access key)
    POST /api/events/job/record  {"step", "job_id", "payload"}
    POST /api/events/job/end     {"job_id", "error", "error_message"}

Every POST must carry the access key the service was started with in the
x-api-key header (401 otherwise, answered from the headers before any of the
body is read).  The service listens on 127.0.0.1 only.

Limits: a POST body is JSON of at most 64 MiB with a Content-Length (411
without one, 413 above it), an upload at most 1 GiB; a body shorter than its
Content-Length, JSON that is not an object or is nested too deeply, and bad
control values are refused with 400.  A connection that sends nothing for
--idle-timeout seconds (default 30) is closed.

Everything accepted is kept under the data folder, one folder per job:

    <data>/<job_id>/config.json     the run-config record
    <data>/<job_id>/records.jsonl   every record request, in arrival order
    <data>/<job_id>/files/<key>     every uploaded file, under a name the service made;
                                    names are never handed out twice, also across
                                    restarts, and a stored file is never overwritten
    <data>/<job_id>/end.json        the end request
    <data>/<job_id>/events.jsonl    every accepted request in arrival order, with
                                    the names of the headers it came with

Requests without a job (a null job_id, sent by a client whose job start was
refused) are kept the same way in <data>/unassigned/, whose end requests go to
ends.jsonl; that folder never closes.  A job takes nothing more once it has
ended (409).

For failure tests the service can refuse an endpoint (start, upload, put,
record, end) with a given status, or with 0 to drop the connection without a
reply, and can delay an endpoint's replies: from the command line
(--refuse record=500, --refuse end=503:1 for the first request only,
--delay record=0.5) or while running, with the access key:

    POST /api/control/refuse  {"endpoint", "status" (null clears), "times" (null: always)}
    POST /api/control/delay   {"endpoint", "seconds"}

Usage:
    python dashboard/server.py --port 8765 --api-key KEY --data dashboard/data

The key may come from the environment variable TAVRIN_DASHBOARD_KEY instead.
--port 0 picks a free port.  When listening, the service prints one line:
"tavrin dashboard listening on http://127.0.0.1:PORT/api".
"""
import argparse
import hmac
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

HOST = "127.0.0.1"
ENDPOINTS = {
    "/api/events/job/start": "start",
    "/api/events/job/upload": "upload",
    "/api/events/job/record": "record",
    "/api/events/job/end": "end",
}
CONTROLS = ("/api/control/refuse", "/api/control/delay")
UPLOAD_PREFIX = "/upload/"
MAX_JSON_BYTES = 64 * 1024 * 1024
MAX_UPLOAD_BYTES = 1024 * 1024 * 1024
IDLE_TIMEOUT = 30.0  # seconds a connection may send nothing before it is closed
# A body left unread by a refusal is read and thrown away, up to this much and
# this long, so the client still hears the refusal instead of a reset.
LINGER_BYTES = MAX_JSON_BYTES
LINGER_SECONDS = 2.0
UNASSIGNED = "unassigned"


class Refused(Exception):
    """A request the service answers with an error status and message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Job:
    def __init__(self, folder, ended):
        self.folder = folder
        self.ended = ended
        self.files = handed_out(folder)

    def append(self, name, entry):
        with open(self.folder / name, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def write(self, name, value):
        (self.folder / name).write_text(json.dumps(value, indent=2) + "\n", encoding="utf-8")


def handed_out(folder):
    """How many upload names the job has handed out, also in earlier runs of the
    service: every one is in events.jsonl, and a stored file counts even if its
    line was lost."""
    numbers = [0]
    for path in (folder / "files").glob("*"):
        number = path.name.split("-", 1)[0]
        if number.isdigit():
            numbers.append(int(number))
    uploads = 0
    try:
        with open(folder / "events.jsonl", encoding="utf-8") as f:
            for line in f:
                try:
                    uploads += json.loads(line).get("event") == "upload"
                except (ValueError, AttributeError):
                    pass  # a line cut short when the service stopped
    except FileNotFoundError:
        pass
    return max(max(numbers), uploads)


def safe_name(entity_name):
    """A file name made from the client's: no folders, no leading dots."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", str(entity_name).rsplit("/", 1)[-1]).lstrip(".")
    return name[:100] or "file"


class Dashboard:
    """The service's state: its jobs, pending uploads and test switches."""

    def __init__(self, data, api_key, port):
        self.data = Path(data)
        self.api_key = api_key.encode()
        self.port = port
        self.lock = threading.Lock()
        self.jobs = {}
        self.uploads = {}  # token -> (job, key)
        self.refusals = {}  # endpoint -> [status, times left or None]
        self.delays = {}  # endpoint -> seconds
        self.data.mkdir(parents=True, exist_ok=True)
        for folder in self.data.iterdir():
            if folder.is_dir() and (folder / "config.json").exists():
                self.jobs[folder.name] = Job(folder, (folder / "end.json").exists())
        self.unassigned = self.open_job(UNASSIGNED)

    def open_job(self, name):
        folder = self.data / name
        (folder / "files").mkdir(parents=True, exist_ok=True)
        return Job(folder, False)

    # ------------------------------------------------------------ switches

    def refusal(self, endpoint):
        """The status to refuse this request with, if told to."""
        with self.lock:
            rule = self.refusals.get(endpoint)
            if rule is None:
                return None
            status, times = rule
            if times is not None:
                rule[1] -= 1
                if rule[1] <= 0:
                    del self.refusals[endpoint]
            return status

    def delay(self, endpoint):
        with self.lock:
            seconds = self.delays.get(endpoint, 0)
        if seconds > 0:
            time.sleep(seconds)

    def control(self, path, body):
        endpoint = body.get("endpoint")
        if endpoint not in ("start", "upload", "put", "record", "end"):
            raise Refused(400, f"unknown endpoint {endpoint!r}")
        if path == "/api/control/refuse":
            status, times = body.get("status"), body.get("times")
            if status is not None and not (whole(status) and (status == 0 or 100 <= status <= 599)):
                raise Refused(400, "status must be 0 or an HTTP status code (100-599), or null")
            if times is not None and not (whole(times) and times >= 1):
                raise Refused(400, "times must be a whole number of at least 1, or null")
            with self.lock:
                if status is None:
                    self.refusals.pop(endpoint, None)
                else:
                    self.refusals[endpoint] = [status, times]
        else:
            seconds = body.get("seconds")
            if seconds is None:
                seconds = 0
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds <= 3600:
                raise Refused(400, "seconds must be a number from 0 to 3600")
            with self.lock:
                self.delays[endpoint] = float(seconds)
        return {"ok": True}

    # ------------------------------------------------------------ protocol

    def job(self, job_id):
        """The job a request names; None names the unassigned folder."""
        if job_id is None:
            return self.unassigned
        job = self.jobs.get(job_id) if isinstance(job_id, str) else None
        if job is None:
            raise Refused(404, f"unknown job {job_id!r}")
        if job.ended:
            raise Refused(409, f"job {job_id} has ended")
        return job

    def handle(self, endpoint, body, headers):
        with self.lock:
            if endpoint == "start":
                return self.start(body, headers)
            job = self.job(body.get("job_id"))
            if endpoint == "upload":
                return self.upload(job, body, headers)
            if endpoint == "record":
                job.append("records.jsonl", body)
                job.append("events.jsonl", {"event": "record", "body": body, "headers": headers})
                return {"ok": True}
            job.append("events.jsonl", {"event": "end", "body": body, "headers": headers})
            if job is self.unassigned:
                job.append("ends.jsonl", body)
            else:
                job.write("end.json", body)
                job.ended = True
            return {"ok": True}

    def start(self, body, headers):
        if "config" not in body:
            raise Refused(400, "a job start needs a config")
        config = json.dumps(body["config"], indent=2) + "\n"  # fails before anything is made
        job_id = secrets.token_hex(8)
        while job_id in self.jobs or (self.data / job_id).exists():
            job_id = secrets.token_hex(8)
        job = self.open_job(job_id)
        (job.folder / "config.json").write_text(config, encoding="utf-8")
        job.append("events.jsonl", {"event": "start", "body": body, "headers": headers})
        self.jobs[job_id] = job
        return {"job_id": job_id}

    def upload(self, job, body, headers):
        job.files += 1
        key = f"{job.files:04d}-{safe_name(body.get('entity_name'))}"
        token = secrets.token_urlsafe(32)
        self.uploads[token] = (job, key)
        job.append("events.jsonl", {"event": "upload", "body": body, "key": key, "headers": headers})
        return {"upload_url": f"http://{HOST}:{self.port}{UPLOAD_PREFIX}{token}", "key": key}

    def take_upload(self, token):
        with self.lock:
            entry = self.uploads.pop(token, None)
            if entry is None:
                raise Refused(404, "unknown or used upload address")
            if entry[0].ended:
                raise Refused(409, "the upload's job has ended")
            return entry

    def stored(self, job, key, size, headers):
        with self.lock:
            job.append("events.jsonl", {"event": "put", "key": key, "bytes": size, "headers": headers})


def whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Handler(BaseHTTPRequestHandler):
    server_version = "TavrinDashboard/1"
    dashboard = None  # set by serve()
    verbose = False
    # Every read of the connection waits at most this long (StreamRequestHandler
    # sets it on the socket); a request that stalls is dropped, thread and all.
    timeout = IDLE_TIMEOUT

    def log_message(self, format, *args):
        if self.verbose:
            super().log_message(format, *args)

    def reply(self, status, body=None, close=False):
        data = json.dumps(body if body is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def header_names(self):
        return sorted({name.lower() for name in self.headers.keys()})

    def length(self, limit):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            raise Refused(411, "a Content-Length is required") from None
        if length < 0 or length > limit:
            raise Refused(413, "request body too large")
        return length

    def drain(self, left):
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)

    def read_body(self, length):
        """The whole body; a body that ends before its Content-Length is refused."""
        raw = self.rfile.read(length)
        if len(raw) < length:
            raise Refused(400, f"the body ended after {len(raw)} of {length} bytes")
        return raw

    def refuse_unread(self, refused):
        """Answers a request whose body was not read, then closes the connection.
        The body is thrown away for a short while first (not kept), so that a
        client still sending it hears the answer rather than a reset."""
        self.close_connection = True
        try:
            self.reply(refused.status, {"error": str(refused)}, close=True)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + LINGER_SECONDS
            left = LINGER_BYTES
            while left > 0:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    break
                self.connection.settimeout(wait)
                chunk = self.connection.recv(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)
        except OSError:
            pass  # the client has gone; nothing is owed to it

    def switches(self, endpoint, unread=0):
        """Applies a delay or refusal the service was told of; True when the
        request has been dealt with."""
        self.dashboard.delay(endpoint)
        status = self.dashboard.refusal(endpoint)
        if status is None:
            return False
        if status == 0:
            self.close_connection = True
            self.connection.shutdown(2)
            return True
        self.drain(unread)
        self.reply(status, {"error": f"{endpoint} refused as instructed"})
        return True

    def do_POST(self):
        # Everything the headers decide is decided before the body is read, so
        # a request without the key costs no memory.
        try:
            endpoint = ENDPOINTS.get(self.path)
            if endpoint is None and self.path not in CONTROLS:
                raise Refused(404, "no such endpoint")
            given = self.headers.get("x-api-key", "").encode()
            if not hmac.compare_digest(given, self.dashboard.api_key):
                raise Refused(401, "a valid x-api-key header is required")
            length = self.length(MAX_JSON_BYTES)
        except Refused as refused:
            self.refuse_unread(refused)
            return
        try:
            raw = self.read_body(length)
            if endpoint is not None and self.switches(endpoint):
                return
            try:
                body = json.loads(raw)
            except (ValueError, RecursionError):
                raise Refused(400, "the body is not JSON, or is nested too deeply") from None
            if not isinstance(body, dict):
                raise Refused(400, "the body must be a JSON object")
            if endpoint is None:
                self.reply(200, self.dashboard.control(self.path, body))
            else:
                self.reply(200, self.dashboard.handle(endpoint, body, self.header_names()))
        except Refused as refused:
            self.reply(refused.status, {"error": str(refused)})
        except RecursionError:
            # Nested within the parser's limit, but too deep to store.
            self.reply(400, {"error": "the body is nested too deeply"})

    def do_PUT(self):
        try:
            if not self.path.startswith(UPLOAD_PREFIX):
                raise Refused(404, "no such endpoint")
            length = self.length(MAX_UPLOAD_BYTES)
        except Refused as refused:
            self.refuse_unread(refused)
            return
        try:
            if self.switches("put", unread=length):
                return
            try:
                job, key = self.dashboard.take_upload(self.path[len(UPLOAD_PREFIX):])
            except Refused as refused:
                self.refuse_unread(refused)
                return
            target = job.folder / "files" / key
            left = length
            try:
                # "x": a stored file is never overwritten, whatever the name.
                with open(target, "xb") as f:
                    while left > 0:
                        chunk = self.rfile.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        f.write(chunk)
                        left -= len(chunk)
            except FileExistsError:
                self.refuse_unread(Refused(409, f"a file named {key} is already stored"))
                return
            except BaseException:
                target.unlink(missing_ok=True)  # a stalled or broken upload leaves nothing behind
                raise
            if left:
                target.unlink()
                raise Refused(400, "the upload ended early")
            self.dashboard.stored(job, key, length, self.header_names())
            self.reply(200, {"key": key})
        except Refused as refused:
            self.reply(refused.status, {"error": str(refused)})

    def do_GET(self):
        self.reply(404, {"error": "no such endpoint"})


def switch(text, convert):
    endpoint, _, value = text.partition("=")
    if endpoint not in ("start", "upload", "put", "record", "end") or not value:
        raise argparse.ArgumentTypeError(f"expected ENDPOINT=VALUE with ENDPOINT one of start, upload, put, "
                                         f"record, end; got {text!r}")
    try:
        return endpoint, convert(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad value in {text!r}") from None


def refusal(text):
    def convert(value):
        status, _, times = value.partition(":")
        return [int(status), int(times) if times else None]

    return switch(text, convert)


def delay(text):
    return switch(text, float)


def parse(argv):
    here = Path(__file__).resolve().parent
    p = argparse.ArgumentParser(description="The local tavrin results dashboard.")
    p.add_argument("--port", type=int, default=8765, help="port on 127.0.0.1 (0 picks a free one)")
    p.add_argument("--api-key", default=os.environ.get("TAVRIN_DASHBOARD_KEY"),
                   help="the access key clients must send (default: $TAVRIN_DASHBOARD_KEY)")
    p.add_argument("--data", default=str(here / "data"), help="folder the jobs are kept in")
    p.add_argument("--refuse", type=refusal, action="append", default=[], metavar="ENDPOINT=STATUS[:TIMES]",
                   help="refuse an endpoint with STATUS (0 drops the connection), optionally only TIMES times")
    p.add_argument("--delay", type=delay, action="append", default=[], metavar="ENDPOINT=SECONDS",
                   help="wait before answering an endpoint")
    p.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT, metavar="SECONDS",
                   help=f"close a connection that sends nothing for this long (default {IDLE_TIMEOUT:g})")
    p.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = p.parse_args(argv)
    if not args.api_key:
        p.error("an access key is required: --api-key or TAVRIN_DASHBOARD_KEY")
    return args


def main(argv=None):
    args = parse(argv)
    server = ThreadingHTTPServer((HOST, args.port), Handler)
    server.daemon_threads = True
    dashboard = Dashboard(args.data, args.api_key, server.server_address[1])
    dashboard.refusals.update(dict(args.refuse))
    dashboard.delays.update(dict(args.delay))
    Handler.dashboard = dashboard
    Handler.verbose = args.verbose
    Handler.timeout = args.idle_timeout
    print(f"tavrin dashboard listening on http://{HOST}:{dashboard.port}/api", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
