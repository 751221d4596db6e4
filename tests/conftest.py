import os

import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Run the test inside a fresh temporary working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---------------------------------------------------------------------------
# The local results dashboard (dashboard/server.py), started as a subprocess on
# a free port of 127.0.0.1 with a fresh data folder.  While the fixture is in
# use, TAVRIN_DASHBOARD_URL points every dashboard client at it.
import json
import selectors
import subprocess
import sys
from pathlib import Path

import requests

DASHBOARD_SERVER = Path(__file__).resolve().parent.parent / "dashboard" / "server.py"
DASHBOARD_KEY = "test-dashboard-key"


class LocalDashboard:
    """A running dashboard service and what it has stored."""

    def __init__(self, process, url, data, key):
        self.process, self.url, self.data, self.key = process, url, data, key

    def _control(self, kind, body):
        r = requests.post(f"{self.url}/control/{kind}", json=body, headers={"x-api-key": self.key}, timeout=10)
        r.raise_for_status()

    def refuse(self, endpoint, status, times=None):
        """Answer `endpoint` (start, upload, put, record, end) with `status`
        (0: drop the connection), `times` times or always; None clears."""
        self._control("refuse", {"endpoint": endpoint, "status": status, "times": times})

    def delay(self, endpoint, seconds):
        self._control("delay", {"endpoint": endpoint, "seconds": seconds})

    def job(self, job_id):
        """The folder of a job; None gives the folder of requests without one."""
        return self.data / ("unassigned" if job_id is None else job_id)

    def jobs(self):
        return sorted(p.name for p in self.data.iterdir() if (p / "config.json").exists())

    @staticmethod
    def lines(path):
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def events(self, job_id):
        return self.lines(self.job(job_id) / "events.jsonl")


def start_dashboard(data, *options, key=DASHBOARD_KEY, wait=15.0, preexec_fn=None):
    """Starts the service; returns (process, API address) once it listens.
    Its standard error goes to a .log file beside the data folder; `preexec_fn`
    runs in the service's process before it starts (to set its limits)."""
    with open(Path(str(data) + ".log"), "w") as log:
        process = subprocess.Popen(
            [sys.executable, str(DASHBOARD_SERVER), "--port", "0", "--data", str(data), *options],
            stdout=subprocess.PIPE, stderr=log, text=True,
            env={**os.environ, "TAVRIN_DASHBOARD_KEY": key}, preexec_fn=preexec_fn,
        )
    with selectors.DefaultSelector() as sel:
        sel.register(process.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout=wait)
    line = process.stdout.readline() if ready else ""
    if "listening on " not in line:
        process.kill()
        process.communicate(timeout=5)
        raise RuntimeError(f"the dashboard did not start: {line!r} {Path(str(data) + '.log').read_text()}")
    return process, line.split("listening on ", 1)[1].strip()


def stop_dashboard(process):
    process.terminate()
    try:
        process.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate(timeout=5)


@pytest.fixture
def dashboard(tmp_path_factory, monkeypatch):
    data = tmp_path_factory.mktemp("dashboard")
    process, url = start_dashboard(data, "--enable-control")
    monkeypatch.setenv("TAVRIN_DASHBOARD_URL", url)
    try:
        yield LocalDashboard(process, url, data, DASHBOARD_KEY)
    finally:
        stop_dashboard(process)
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Weights & Biases in offline mode: runs are written under a temporary
# WANDB_DIR and never leave the machine.  Every WANDB_* variable, including the
# WANDB_API_KEY and WANDB_SILENT that the run logger sets, is restored after
# the test, and a run the test left open is finished.
def protect_wandb_environment(monkeypatch):
    """Records every WANDB_* variable (set or not) so the test's changes are undone."""
    for name in {n for n in os.environ if n.startswith("WANDB_")} | {"WANDB_API_KEY", "WANDB_SILENT"}:
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)


def wandb_exit_codes(folder):
    """The exit code each offline W&B run under the W&B folder `folder` was
    finished with, in folder order (None: not finished)."""
    codes = []
    for log in sorted((folder / "wandb").glob("offline-run-*/logs/debug.log")):
        found = [line.rsplit(" ", 1)[1] for line in log.read_text().splitlines() if "got exitcode:" in line]
        codes.append(int(found[-1]) if found else None)
    return codes


@pytest.fixture
def wandb_offline(tmp_path_factory, monkeypatch):
    """The W&B folder; its offline runs are wandb/offline-run-*/ inside it."""
    import wandb

    folder = tmp_path_factory.mktemp("wandb")
    # A run started before this test (in any other fixture) must not keep W&B on its folder.
    wandb.teardown()
    protect_wandb_environment(monkeypatch)
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(folder))
    try:
        yield folder
    finally:
        if wandb.run is not None:
            wandb.finish()
        # W&B keeps the settings of its first run for the whole process;
        # tearing it down lets the next test's run use its own folder.
        wandb.teardown()
# ---------------------------------------------------------------------------
