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
body is read).  The service listens on 127.0.0.1 only and answers one request
per connection.

Limits: a POST body is strict JSON of at most 64 MiB with one Content-Length
(411 without one, 413 above it, 400 for two that differ), an upload at most
1 GiB; a body shorter than its Content-Length, JSON that is not an object, is
nested too deeply or holds NaN, Infinity or a number too large for a double,
and bad control values are refused with 400.  The request line and headers
together are at most 32 KiB (431).  A connection that sends nothing for
--idle-timeout seconds (default 30) is closed, and so is one whose headers and
body have not all arrived within --request-timeout seconds (default 30) plus
one second per MiB of its announced body.  At most --max-connections (default
256) connections are served at once; further ones wait in the listen queue.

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
ended (409), except its stored end sent again (by a client that missed the
answer), which is answered 200 and stores nothing new.

Storing is all or nothing: a request is either kept whole in every file it
belongs to and answered 200, or kept nowhere and answered with an error (507
when the disk or the file-size limit is full, 500 for other storage errors).
A file being uploaded lives under a hidden temporary name (".<key>.part") and
takes its key only once it is complete.  Every request writes its line in
events.jsonl last, and counts as stored once that line is whole, so a service
killed at any point is made whole on start-up: hidden leftover files are
removed (a folder under such a name is none of the service's and stays),
the .jsonl files cut back to their last whole line, and what a request wrote
before an event line that is missing is dropped (a record line, a file under
its key, an end.json; a job folder without a whole start event is removed
with all of it).  A whole start or end event whose config.json or end.json is
missing gets it back from the body the event holds.  Files in the data folder
are never opened through a symbolic link, nor written or cut when they have
other hard links: a job whose records.jsonl or events.jsonl has such links is
not taken up at start-up, the unassigned folder (when one of its .jsonl files
has) answers every request with 500 and stores nothing, and a request that
would write through such a file is answered 500.  An uploaded file,
config.json or end.json with other links costs its job nothing: they are
never written again.

For failure tests the service can refuse an endpoint (start, upload, put,
record, end) with a given status, or with 0 to drop the connection without a
reply, and can delay an endpoint's replies: from the command line
(--refuse record=500, --refuse end=503:1 for the first request only,
--delay record=0.5) or, when started with --enable-control, while running,
with the access key:

    POST /api/control/refuse  {"endpoint", "status" (null clears), "times" (null: always)}
    POST /api/control/delay   {"endpoint", "seconds"}

Usage:
    python dashboard/server.py --port 8765 --api-key KEY --data dashboard/data

The key may come from the environment variable TAVRIN_DASHBOARD_KEY instead.
--port 0 picks a free port.  When listening, the service prints one line:
"tavrin dashboard listening on http://127.0.0.1:PORT/api".
"""
import argparse
import contextlib
import errno
import hashlib
import hmac
import json
import math
import os
import re
import secrets
import socket
import stat
import sys
import threading
import time
from email.utils import formatdate
from http import HTTPStatus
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
MAX_HEAD_BYTES = 32 * 1024  # the request line and every header together
IDLE_TIMEOUT = 30.0  # seconds a connection may send nothing before it is closed
REQUEST_TIMEOUT = 30.0  # seconds for a request's headers and body, plus the allowance below
BODY_RATE = 1024 * 1024  # bytes a second a body is allowed beyond REQUEST_TIMEOUT
MAX_CONNECTIONS = 256
LISTEN_BACKLOG = 4096  # the kernel caps it at net.core.somaxconn
# A body left unread by a refusal is read and thrown away, up to this much and
# this long, so the client still hears the refusal instead of a reset.
LINGER_BYTES = MAX_JSON_BYTES
LINGER_SECONDS = 2.0
UNASSIGNED = "unassigned"
JOB_ID = re.compile(r"[0-9a-f]{16}")  # the names job folders are given
PART = ".part"  # ends the hidden name of a file still being written
SERVER = f"TavrinDashboard/1 Python/{sys.version.split()[0]}"

# Every file and folder under the data folder is opened through these: never
# through a symbolic link, and without blocking on a planted FIFO.
NOFOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
FULL = (errno.ENOSPC, errno.EFBIG, errno.EDQUOT)


class Refused(Exception):
    """A request the service answers with an error status and message."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Dropped(Exception):
    """The connection is closed without an answer (the client stalled or left)."""


class Ended(Dropped):
    """The client finished sending (it may still be waiting for an answer)."""


def storage_failed(error, what):
    """The refusal for a request that could not be stored."""
    status = 507 if error.errno in FULL else 500
    return Refused(status, f"{what} could not be stored ({error.strerror or error}); nothing of it was kept")


# ---------------------------------------------------------------- files

def open_folder(name, parent):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW, dir_fd=parent)


@contextlib.contextmanager
def opened(fd):
    try:
        yield fd
    finally:
        os.close(fd)


def open_regular(name, flags, folder):
    """Opens a regular file in `folder`; anything else there is an error, and so
    is, for writing, a file with other hard links, which may be one outside the
    data folder.  That is checked on the open file before anything is written,
    so `flags` never hold O_TRUNC."""
    fd = os.open(name, flags | NOFOLLOW, 0o644, dir_fd=folder)
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, f"{name} is not a regular file")
    if flags & (os.O_WRONLY | os.O_RDWR) and info.st_nlink > 1:
        os.close(fd)
        raise OSError(errno.EMLINK, f"{name} has other hard links")
    return fd


def write_all(fd, pieces):
    for piece in pieces:
        view = memoryview(piece)
        while view:
            view = view[os.write(fd, view):]


def append_lines(folder, lines):
    """Appends each (file name, pieces of one line) to its file in `folder`:
    all of them or, when anything fails, none (every file is cut back to its
    length before, and the error raised).  The caller holds the job's lock."""
    done = []
    try:
        for name, pieces in lines:
            fd = open_regular(name, os.O_WRONLY | os.O_APPEND | os.O_CREAT, folder)
            done.append((fd, os.fstat(fd).st_size))
            write_all(fd, pieces)
    except OSError:
        for fd, size in done:
            with contextlib.suppress(OSError):
                os.ftruncate(fd, size)
        raise
    finally:
        for fd, _ in done:
            os.close(fd)


def write_file(folder, name, data):
    """Writes a whole new file under its final name, through a hidden temporary
    one, so that the name only ever holds the complete file.  The temporary
    name is a new one each time, so nothing already there is ever written into
    (it could be linked from outside) or stands in the way."""
    part = f".{name}.{secrets.token_hex(8)}{PART}"
    try:
        with opened(open_regular(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, folder)) as fd:
            write_all(fd, [data])
        os.rename(part, name, src_dir_fd=folder, dst_dir_fd=folder)
    except OSError:
        with contextlib.suppress(OSError):
            os.unlink(part, dir_fd=folder)
        raise


def exists(name, folder):
    try:
        os.stat(name, dir_fd=folder, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False


def is_regular(name, folder):
    try:
        return stat.S_ISREG(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode)
    except FileNotFoundError:
        return False


def remove_tree(name, parent):
    """Removes a folder this service made, without following links."""
    with contextlib.suppress(OSError), opened(open_folder(name, parent)) as folder:
        for entry in os.scandir(folder):
            if entry.is_dir(follow_symlinks=False):
                remove_tree(entry.name, folder)
            else:
                os.unlink(entry.name, dir_fd=folder)
    with contextlib.suppress(OSError):
        os.rmdir(name, dir_fd=parent)


# ---------------------------------------------------------------- stored lines

def json_line(raw, text):
    """One line of JSON for a body that has been checked: the client's own
    text when it is ASCII (line breaks, being whitespace there, become spaces),
    else the body encoded again, so that stored lines stay ASCII."""
    if raw.isascii():
        return raw.translate(ONE_LINE) if b"\n" in raw or b"\r" in raw else raw
    return json.dumps(json.loads(text)).encode()


ONE_LINE = bytes.maketrans(b"\r\n", b"  ")


def event(kind, body_line, headers, **extra):
    """The pieces of an events.jsonl line, the body spliced in as it is stored."""
    tail = "".join(f", {json.dumps(k)}: {json.dumps(v)}" for k, v in extra.items())
    return [f'{{"event": "{kind}", "body": '.encode(), body_line,
            f'{tail}, "headers": {json.dumps(headers)}}}\n'.encode()]


def event_line(kind, headers, **fields):
    return [json.dumps({"event": kind, **fields, "headers": headers}).encode() + b"\n"]


def document(value):
    """The text of config.json and end.json."""
    return (json.dumps(value, indent=2) + "\n").encode()


def fingerprint(content):
    """What a job keeps in memory of its end.json text: enough to know the same
    end when it comes again, and small whatever the error message."""
    return hashlib.sha256(content).digest()


START, RECORD, UPLOAD, PUT, END = (f'{{"event": "{kind}"'.encode()
                                   for kind in ("start", "record", "upload", "put", "end"))


class Events:
    """What a folder's events.jsonl holds, read once at start-up."""

    def __init__(self, folder):
        self.start = self.end = None  # the whole start event line (the first), the first end event line
        self.records = self.ends = self.uploads = 0
        self.puts = set()  # the keys of the files stored
        if not is_regular("events.jsonl", folder):
            return
        with open(open_regular("events.jsonl", os.O_RDONLY, folder), "rb") as f:
            for number, line in enumerate(f):
                if line.startswith(RECORD):
                    self.records += 1
                elif line.startswith(PUT):
                    self.puts.add(json.loads(line)["key"])
                elif line.startswith(UPLOAD):
                    self.uploads += 1
                elif line.startswith(END):
                    self.ends += 1
                    self.end = self.end or line
                elif number == 0 and line.startswith(START):
                    self.start = line


def count_lines(folder, name):
    with open(open_regular(name, os.O_RDONLY, folder), "rb") as f:
        return sum(1 for _ in f)


def started(folder):
    """Whether a job's start was stored: its event, written last, is the whole
    first line of events.jsonl."""
    try:
        fd = open_regular("events.jsonl", os.O_RDONLY, folder)
    except FileNotFoundError:
        return False
    with open(fd, "rb") as f:
        line = f.readline()
    return line.startswith(START) and line.endswith(b"\n")


def cut_partial_line(folder, name):
    """Cuts a file back to the end of its last whole line: what a service that
    stopped in the middle of a write may have left."""
    try:
        fd = open_regular(name, os.O_RDWR, folder)
    except FileNotFoundError:
        return
    with opened(fd):
        end = os.fstat(fd).st_size
        while end > 0:
            start = max(0, end - 65536)
            chunk = os.pread(fd, end - start, start)
            at = chunk.rfind(b"\n")
            if at >= 0:
                end = start + at + 1
                break
            end = start
        if end != os.fstat(fd).st_size:
            os.ftruncate(fd, end)


def keep_lines(folder, name, count):
    """Cuts a file back to its first `count` lines."""
    with opened(open_regular(name, os.O_RDWR, folder)) as fd, open(fd, "rb", closefd=False) as f:
        size = 0
        for _ in range(count):
            size += len(f.readline())
        os.ftruncate(fd, size)


# ---------------------------------------------------------------- jobs

class Job:
    """One job's folder.  Its lock orders the writes to its files; nothing
    else waits on it."""

    def __init__(self, root, name, end, files):
        self.root = root
        self.name = name
        self.end = end  # the fingerprint of its stored end, None while it is open
        self.files = files  # upload names handed out so far
        self.lock = threading.Lock()

    @property
    def ended(self):
        return self.end is not None

    def folder(self, *inner):
        fd = open_folder(self.name, self.root)
        for name in inner:
            with opened(fd):
                fd = open_folder(name, fd)
        return opened(fd)


def leftover(entry):
    """Whether a folder entry is the hidden file of a write a stopped service
    left; a folder under such a name was not made by the service, and stays."""
    return entry.name.startswith(".") and entry.name.endswith(PART) and not entry.is_dir(follow_symlinks=False)


def recover(root, name, job=True):
    """Makes a folder agree with its events.jsonl after the service stopped at
    any point, and returns (the fingerprint of its end or None, upload names
    handed out); `job` is false for the unassigned folder.

    Every request writes its event line last, so a request was stored exactly
    when its event line is whole.  Half-written lines and hidden files are
    dropped, and so is what a request wrote before an event that is missing: a
    line of records.jsonl (ends.jsonl), a file under its key, an end.json.  A
    whole start or end event without its config.json or end.json (which a
    service of older versions wrote after the event) gets it from the body the
    event holds.  The caller has checked that a job's start event is whole."""
    with opened(open_folder(name, root)) as folder:
        for entry in os.scandir(folder):
            if leftover(entry):
                os.unlink(entry.name, dir_fd=folder)
        for log in ("events.jsonl", "records.jsonl", "ends.jsonl"):
            cut_partial_line(folder, log)
        events = Events(folder)
        for log, kept in (("records.jsonl", events.records), ("ends.jsonl", events.ends)):
            if is_regular(log, folder) and count_lines(folder, log) > kept:
                keep_lines(folder, log, kept)
        numbers = [events.uploads]
        if exists("files", folder):
            with opened(open_folder("files", folder)) as files:
                for entry in os.scandir(files):
                    if leftover(entry):
                        os.unlink(entry.name, dir_fd=files)
                    elif (number := entry.name.split("-", 1)[0]).isdigit():
                        numbers.append(int(number))
                        if entry.name not in events.puts and not entry.is_dir(follow_symlinks=False):
                            os.unlink(entry.name, dir_fd=files)  # its put was never answered
        if not job:
            return None, max(numbers)
        if not is_regular("config.json", folder):
            write_file(folder, "config.json", document(json.loads(events.start)["body"]["config"]))
        if events.end is None:
            with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                os.unlink("end.json", dir_fd=folder)
            return None, max(numbers)
        end = document(json.loads(events.end)["body"])
        if not is_regular("end.json", folder):
            write_file(folder, "end.json", end)
        return fingerprint(end), max(numbers)


def safe_name(entity_name):
    """A file name made from the client's: no folders, no leading dots."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", str(entity_name).rsplit("/", 1)[-1]).lstrip(".")
    return name[:100] or "file"


def whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


# ---------------------------------------------------------------- bodies

def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def finite(text):
    number = float(text)
    if math.isinf(number):
        raise ValueError(f"{text} is too large for a double")
    return number


DOUBLE_DIGITS = len(str(int(sys.float_info.max)))


def check_int(text):
    """Refuses an integer too large for a double, as 1e400 is.  Its length
    tells, but at the largest double's own; so one past Python's limit on
    reading long integers is refused as too large, not as unreadable."""
    digits = len(text.lstrip("-"))
    if digits == DOUBLE_DIGITS:
        try:
            float(int(text))
            return
        except OverflowError:
            pass
    if digits >= DOUBLE_DIGITS:
        raise ValueError(f"an integer of {digits} digits is too large for a double")


def finite_int(text):
    check_int(text)
    return int(text)


class Elided:
    """What a nested object or a number is parsed into when only the top level
    of a body is kept."""

    def __repr__(self):
        return "<not a string>"


ELIDED = Elided()


def elided_number(text):
    finite(text)
    return ELIDED


def elided_int(text):
    check_int(text)
    return ELIDED


def parse(raw, full=True):
    """The body as a dictionary, checked as strict JSON (UTF-8, no NaN or
    Infinity, numbers, integers too, within a double's range, an object at the
    top); a fault is a 400.

    With full false only the top level is kept: nested objects and numbers are
    checked and dropped while parsing, so a large record costs little more than
    its text, and the parser's calls back let other requests run meanwhile."""
    try:
        text = raw.decode("utf-8")
        if full:
            body = json.loads(text, parse_constant=refuse_constant, parse_float=finite, parse_int=finite_int)
        else:
            top = []

            def keep(pairs):  # the last object completed is the top-level one
                top[:] = [pairs]
                return ELIDED

            body = json.loads(text, parse_constant=refuse_constant, parse_float=elided_number,
                              parse_int=elided_int, object_pairs_hook=keep)
            if body is ELIDED and top:
                body = dict(top[0])
    except (ValueError, RecursionError) as error:
        raise Refused(400, f"the body is not strict JSON, or is nested too deeply: {error}") from None
    if not isinstance(body, dict):
        raise Refused(400, "the body must be a JSON object")
    return body, text


# ---------------------------------------------------------------- the service

class Dashboard:
    """The service's state: its jobs, pending uploads and test switches.  The
    lock guards only these tables; each job's files have the job's own lock."""

    def __init__(self, data, api_key, port, control=False):
        self.data = Path(data)
        self.api_key = api_key.encode()
        self.port = port
        self.control_enabled = control
        self.lock = threading.Lock()
        self.jobs = {}
        self.uploads = {}  # token -> (job, key)
        self.refusals = {}  # endpoint -> [status, times left or None]
        self.delays = {}  # endpoint -> seconds
        self.unusable = None  # why the unassigned folder cannot be used, if it cannot
        self.data.mkdir(parents=True, exist_ok=True)
        self.root = os.open(self.data, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        for entry in os.scandir(self.root):
            if entry.is_dir(follow_symlinks=False) and entry.name != UNASSIGNED:
                self.take_up(entry.name)
        self.unassigned = self.open_unassigned()

    def take_up(self, name):
        """Takes up a job folder found at start-up; one whose start was never
        stored whole (nor answered) is removed with all of it."""
        try:
            with opened(open_folder(name, self.root)) as folder:
                begun = started(folder)
            if begun:
                self.jobs[name] = Job(self.root, name, *recover(self.root, name))
            elif JOB_ID.fullmatch(name):
                remove_tree(name, self.root)
        except (OSError, ValueError, RecursionError) as error:  # a planted link, a file edited by hand
            print(f"tavrin dashboard: {self.data / name} is not taken up: {error}", file=sys.stderr)

    def open_unassigned(self):
        """The folder of requests without a job, made whole.  One that cannot
        be (a link in its place, a log with other hard links) is not written
        at all: with its half lines left and its upload names unknown, what it
        took next could be glued onto one or take a name already given."""
        try:
            with contextlib.suppress(FileExistsError):
                os.mkdir(UNASSIGNED, dir_fd=self.root)
            with opened(open_folder(UNASSIGNED, self.root)) as folder:
                with contextlib.suppress(FileExistsError):
                    os.mkdir("files", dir_fd=folder)
            files = recover(self.root, UNASSIGNED, job=False)[1]
        except (OSError, ValueError) as error:
            print(f"tavrin dashboard: {self.data / UNASSIGNED} cannot be used: {error}", file=sys.stderr)
            self.unusable = f"{UNASSIGNED}/ could not be taken up at start-up ({error})"
            files = 0
        return Job(self.root, UNASSIGNED, None, files)

    # ------------------------------------------------------------ switches

    def refusal(self, endpoint):
        """The status to refuse this request with, if told to."""
        if not self.refusals:
            return None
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

    def job(self, job_id, ending=False):
        """The job a request names; None names the unassigned folder.  An ended
        job is refused, unless `ending`: an end may be the stored one again."""
        if job_id is None:
            if self.unusable:
                raise Refused(500, f"requests without a job cannot be stored: {self.unusable}")
            return self.unassigned
        with self.lock:
            job = self.jobs.get(job_id) if isinstance(job_id, str) else None
        if job is None:
            raise Refused(404, f"unknown job {job_id!r}")
        if job.ended and not ending:
            raise Refused(409, f"job {job_id} has ended")
        return job

    @staticmethod
    def still_open(job):
        """Checked again under the job's lock: an end may have come in between."""
        if job.ended:
            raise Refused(409, f"job {job.name} has ended")

    def handle(self, endpoint, raw, headers):
        """Answers a request whose body has been read: everything is checked and
        encoded before anything is written, so a refusal leaves nothing behind."""
        if endpoint == "record":
            body, text = parse(raw, full=False)
            job = self.job(body.get("job_id"))
            line = json_line(raw, text)
            del text
            return self.log_line(job, "records.jsonl", "record", line, headers)
        body, text = parse(raw)
        if endpoint == "start":
            return self.start(body, json_line(raw, text), headers)
        job = self.job(body.get("job_id"), ending=endpoint == "end")
        if endpoint == "upload":
            return self.upload(job, body, json_line(raw, text), headers)
        return self.end(job, body, json_line(raw, text), headers)

    def log_line(self, job, log, kind, line, headers):
        """Appends a request's line to `log` and its event to events.jsonl,
        both or neither, while the job is open."""
        with job.lock, job.folder() as folder:
            self.still_open(job)
            try:
                append_lines(folder, [(log, [line, b"\n"]), ("events.jsonl", event(kind, line, headers))])
            except OSError as error:
                raise storage_failed(error, f"the {kind}") from None
        return {"ok": True}

    def start(self, body, line, headers):
        if "config" not in body:
            raise Refused(400, "a job start needs a config")
        try:
            config = document(body["config"])
        except RecursionError:
            raise Refused(400, "the config is nested too deeply") from None
        with self.lock:  # only the name is taken under the service's lock
            while True:
                job_id = secrets.token_hex(8)
                if job_id not in self.jobs:
                    try:
                        os.mkdir(job_id, dir_fd=self.root)
                        break
                    except FileExistsError:
                        pass
        job = Job(self.root, job_id, None, 0)
        try:
            with job.folder() as folder:
                os.mkdir("files", dir_fd=folder)
                write_file(folder, "config.json", config)
                # The job exists once this line is whole: start-up removes a folder without it.
                append_lines(folder, [("events.jsonl", event("start", line, headers))])
        except OSError as error:
            remove_tree(job_id, self.root)
            raise storage_failed(error, "the job start") from None
        with self.lock:
            self.jobs[job_id] = job
        return {"job_id": job_id}

    def upload(self, job, body, line, headers):
        with job.lock, job.folder() as folder:
            self.still_open(job)
            key = f"{job.files + 1:04d}-{safe_name(body.get('entity_name'))}"
            try:
                append_lines(folder, [("events.jsonl", event("upload", line, headers, key=key))])
            except OSError as error:
                raise storage_failed(error, "the upload address") from None
            job.files += 1
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.uploads[token] = (job, key)
        return {"upload_url": f"http://{HOST}:{self.port}{UPLOAD_PREFIX}{token}", "key": key}

    def end(self, job, body, line, headers):
        if job is self.unassigned:  # never ends: its ends are kept as lines
            return self.log_line(job, "ends.jsonl", "end", line, headers)
        content = document(body)
        with job.lock, job.folder() as folder:
            if job.ended:
                # A client whose end was stored after it stopped waiting sends it
                # again: that is answered as its first try should have been.
                if job.end != fingerprint(content):
                    raise Refused(409, f"job {job.name} has ended")
                return {"ok": True}
            try:
                write_file(folder, "end.json", content)
                try:
                    # The end is stored once its event is whole, as every request is.
                    append_lines(folder, [("events.jsonl", event("end", line, headers))])
                except OSError:
                    with contextlib.suppress(OSError):
                        os.unlink("end.json", dir_fd=folder)
                    raise
            except OSError as error:
                raise storage_failed(error, "the end") from None
            job.end = fingerprint(content)
        return {"ok": True}

    def take_upload(self, token):
        with self.lock:
            entry = self.uploads.pop(token, None)
        if entry is None:
            raise Refused(404, "unknown or used upload address")
        job, key = entry
        if job.ended:
            raise Refused(409, "the upload's job has ended")
        with job.folder("files") as files:
            if exists(key, files):
                raise Refused(409, f"a file named {key} is already stored")
        return entry

    def store_upload(self, job, key, receive, length, headers):
        """Receives an upload into a hidden file, gives it its key once it is
        whole, then writes its event, which stores it; otherwise nothing of it
        stays (start-up removes a file under a key whose event is missing)."""
        part = f".{key}{PART}"
        with job.folder("files") as files:
            try:
                with opened(open_regular(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, files)) as fd:
                    receive(fd)
                with job.lock, job.folder() as folder:
                    self.still_open(job)
                    if exists(key, files):
                        raise Refused(409, f"a file named {key} is already stored")
                    os.rename(part, key, src_dir_fd=files, dst_dir_fd=files)
                    try:
                        append_lines(folder, [("events.jsonl", event_line("put", headers, key=key, bytes=length))])
                    except OSError:
                        os.unlink(key, dir_fd=files)
                        raise
            except OSError as error:
                raise storage_failed(error, "the upload") from None
            finally:
                with contextlib.suppress(OSError):
                    os.unlink(part, dir_fd=files)


# ---------------------------------------------------------------- HTTP

class Limits:
    idle = IDLE_TIMEOUT
    request = REQUEST_TIMEOUT
    verbose = False


class Exchange:
    """One connection: one request read within its limits, one answer."""

    def __init__(self, dashboard, limits, conn, peer):
        self.dashboard, self.limits, self.conn, self.peer = dashboard, limits, conn, peer
        self.buffer = bytearray()
        self.deadline = None
        self.status = None
        self.requestline = ""

    # ------------------------------------------------------------ reading

    def recv_into(self, view):
        """Reads what has come, waiting at most the idle time and never past the
        request's deadline; a stall or a closed connection drops it."""
        wait = self.limits.idle
        if self.deadline is not None:
            wait = min(wait, self.deadline - time.monotonic())
        if wait <= 0:
            raise Dropped("the request took too long")
        self.conn.settimeout(wait)
        try:
            n = self.conn.recv_into(view)
        except (socket.timeout, OSError):
            raise Dropped("the request stalled") from None
        if n == 0:
            raise Ended("the client stopped sending")
        return n

    def read_head(self):
        chunk = bytearray(8192)
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                raise Refused(431, f"the request line and headers are limited to {MAX_HEAD_BYTES} bytes")
            n = self.recv_into(chunk)
            if self.deadline is None:
                self.deadline = time.monotonic() + self.limits.request
            self.buffer += chunk[:n]
        if end + 4 > MAX_HEAD_BYTES:
            raise Refused(431, f"the request line and headers are limited to {MAX_HEAD_BYTES} bytes")
        head = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
        del self.buffer[:end + 4]
        self.requestline = head[0]
        parts = head[0].split(" ")
        if len(parts) != 3 or not re.fullmatch(r"HTTP/\d\.\d", parts[2]):
            raise Refused(400, "bad request line")
        if parts[2] not in ("HTTP/1.0", "HTTP/1.1"):
            raise Refused(505, "HTTP/1.0 and 1.1 only")
        headers = {}
        for line in head[1:]:
            name, colon, value = line.partition(":")
            if not colon or not name or name != name.strip() or line[0] in " \t":
                raise Refused(400, "bad header line")
            headers.setdefault(name.lower(), []).append(value.strip(" \t"))
        self.method, self.path, self.headers = parts[0], parts[1], headers

    def header(self, name):
        values = self.headers.get(name)
        return values[-1] if values else ""

    def header_names(self):
        return sorted(self.headers)

    def length(self, limit):
        if "transfer-encoding" in self.headers:
            raise Refused(411, "a Content-Length is required; chunked bodies are not taken")
        values = {v.strip() for value in self.headers.get("content-length", []) for v in value.split(",")}
        if not values:
            raise Refused(411, "a Content-Length is required")
        if len(values) > 1:
            raise Refused(400, "the request has Content-Length headers that differ")
        value = values.pop()
        if not value.isdigit() or not value.isascii():
            raise Refused(400, f"bad Content-Length {value!r}")
        length = int(value)
        if length > limit:
            raise Refused(413, "request body too large")
        # A body may take longer than the headers, but not without bound.
        self.deadline += length / BODY_RATE
        return length

    def receive(self, length, sink):
        """Passes `length` bytes of body to `sink` in pieces; a body that ends
        before its length is refused."""
        left = length
        if self.buffer:
            first = bytes(self.buffer[:left])
            del self.buffer[:left]
            sink(first)
            left -= len(first)
        chunk = bytearray(min(left, 1 << 20))
        while left > 0:
            try:
                n = self.recv_into(memoryview(chunk)[:min(left, len(chunk))])
            except Ended:
                raise Refused(400, f"the body ended after {length - left} of {length} bytes") from None
            sink(memoryview(chunk)[:n])
            left -= n

    def read_body(self, length):
        """The whole body, read in place; one that ends early is refused."""
        body = bytearray(length)
        got = len(self.buffer[:length])
        body[:got] = self.buffer[:length]
        del self.buffer[:length]
        view = memoryview(body)
        try:
            while got < length:
                got += self.recv_into(view[got:])
        except Ended:
            raise Refused(400, f"the body ended after {got} of {length} bytes") from None
        return body

    # ------------------------------------------------------------ answering

    def reply(self, status, body=None):
        self.status = status
        data = json.dumps(body if body is not None else {}).encode()
        phrase = HTTPStatus(status).phrase if status in HTTPStatus._value2member_map_ else ""
        head = (f"HTTP/1.0 {status} {phrase}\r\nServer: {SERVER}\r\nDate: {formatdate(usegmt=True)}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\nConnection: close\r\n\r\n")
        self.conn.settimeout(self.limits.idle)
        self.conn.sendall(head.encode("latin-1") + data)

    def refuse_unread(self, refused):
        """Answers a request whose body was not read, then closes the connection.
        The body is thrown away for a short while first (not kept), so that a
        client still sending it hears the answer rather than a reset."""
        try:
            self.reply(refused.status, {"error": str(refused)})
            self.conn.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + LINGER_SECONDS
            left = LINGER_BYTES
            while left > 0:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    break
                self.conn.settimeout(wait)
                chunk = self.conn.recv(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)
        except OSError:
            pass  # the client has gone; nothing is owed to it

    def drain(self, length):
        self.receive(length, lambda chunk: None)

    def switches(self, endpoint, unread=0):
        """Applies a delay or refusal the service was told of; True when the
        request has been dealt with."""
        self.dashboard.delay(endpoint)
        status = self.dashboard.refusal(endpoint)
        if status is None:
            return False
        if status == 0:
            self.conn.shutdown(socket.SHUT_RDWR)
            return True
        self.drain(unread)
        self.reply(status, {"error": f"{endpoint} refused as instructed"})
        return True

    # ------------------------------------------------------------ requests

    def run(self):
        try:
            try:
                self.read_head()
                if self.method == "POST":
                    self.post()
                elif self.method == "PUT":
                    self.put()
                elif self.method == "GET":
                    raise Refused(404, "no such endpoint")
                else:
                    raise Refused(501, f"unsupported method {self.method!r}")
            except Refused as refused:
                self.refuse_unread(refused)
        except Dropped:
            pass
        except OSError:
            pass  # the client went away while being answered
        finally:
            if self.limits.verbose and self.requestline:
                print(f'{self.peer[0]} - - [{formatdate(localtime=True)}] "{self.requestline}" {self.status or "-"}',
                      file=sys.stderr, flush=True)
            self.conn.close()

    def post(self):
        # Everything the headers decide is decided before the body is read, so
        # a request without the key costs no memory.
        endpoint = ENDPOINTS.get(self.path)
        if endpoint is None and not (self.path in CONTROLS and self.dashboard.control_enabled):
            raise Refused(404, "no such endpoint")
        given = self.header("x-api-key").encode("latin-1")
        if not hmac.compare_digest(given, self.dashboard.api_key):
            raise Refused(401, "a valid x-api-key header is required")
        raw = self.read_body(self.length(MAX_JSON_BYTES))
        if endpoint is not None and self.switches(endpoint):
            return
        try:
            if endpoint is None:
                answer = 200, self.dashboard.control(self.path, parse(raw)[0])
            else:
                answer = 200, self.dashboard.handle(endpoint, raw, self.header_names())
        except Refused as refused:
            answer = refused.status, {"error": str(refused)}
        except OSError as error:  # the job's folder could not be opened
            refused = storage_failed(error, "the request")
            answer = refused.status, {"error": str(refused)}
        self.reply(*answer)

    def put(self):
        if not self.path.startswith(UPLOAD_PREFIX):
            raise Refused(404, "no such endpoint")
        length = self.length(MAX_UPLOAD_BYTES)
        if self.switches("put", unread=length):
            return
        try:
            job, key = self.dashboard.take_upload(self.path[len(UPLOAD_PREFIX):])
            self.dashboard.store_upload(job, key, lambda fd: self.receive(length, lambda c: write_all(fd, [c])),
                                        length, self.header_names())
        except OSError as error:
            raise storage_failed(error, "the upload") from None
        # A refusal is answered as for an unread body: some of it may still be coming.
        self.reply(200, {"key": key})


def serve(listener, dashboard, limits, max_connections):
    """Serves with `max_connections` threads, each taking one connection at a
    time straight from the listening socket: no thread is made per request,
    and connections beyond that many wait in the listen queue."""
    def work():
        while True:
            try:
                conn, peer = listener.accept()
            except OSError:
                time.sleep(0.05)  # out of descriptors, or a connection reset before it was taken
                continue
            Exchange(dashboard, limits, conn, peer).run()

    for _ in range(max_connections - 1):
        threading.Thread(target=work, daemon=True).start()
    work()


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


def arguments(argv):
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
    p.add_argument("--enable-control", action="store_true",
                   help="answer /api/control/refuse and /api/control/delay (for tests)")
    p.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT, metavar="SECONDS",
                   help=f"close a connection that sends nothing for this long (default {IDLE_TIMEOUT:g})")
    p.add_argument("--request-timeout", type=float, default=REQUEST_TIMEOUT, metavar="SECONDS",
                   help=f"close a connection whose request has not all arrived within this long, plus a second "
                        f"per MiB of body (default {REQUEST_TIMEOUT:g})")
    p.add_argument("--max-connections", type=int, default=MAX_CONNECTIONS, metavar="N",
                   help=f"connections served at once; more wait to be accepted (default {MAX_CONNECTIONS})")
    p.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = p.parse_args(argv)
    if not args.api_key:
        p.error("an access key is required: --api-key or TAVRIN_DASHBOARD_KEY")
    if args.max_connections < 1:
        p.error("--max-connections must be at least 1")
    return args


def main(argv=None):
    args = arguments(argv)
    listener = socket.create_server((HOST, args.port), backlog=LISTEN_BACKLOG)
    dashboard = Dashboard(args.data, args.api_key, listener.getsockname()[1], control=args.enable_control)
    dashboard.refusals.update(dict(args.refuse))
    dashboard.delays.update(dict(args.delay))
    limits = Limits()
    limits.idle, limits.request, limits.verbose = args.idle_timeout, args.request_timeout, args.verbose
    print(f"tavrin dashboard listening on http://{HOST}:{dashboard.port}/api", flush=True)
    try:
        serve(listener, dashboard, limits, args.max_connections)
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
