"""The local dashboard service under load: records stored a second with 16 concurrent senders,
their latency, the service's peak memory, and small records' latency while a 60 MB record is
stored.

Each sender works as tavrin's client does, one connection per request.  The reference is the
standard library's ThreadingHTTPServer answering the same requests without storing anything,
run in the same way in this process; the ratio is the service's rate over the reference's.

    .venv/bin/python bench/dashboard.py [--senders 16] [--records 300]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

SERVER = Path(__file__).resolve().parent.parent / "dashboard" / "server.py"
KEY = "bench-key"
PER_PROCESS = 4  # sender threads in each sending process
HEADER_CONNECTIONS = 300  # more than the service serves at once

REFERENCE = r'''
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        data = json.dumps({"ok": True}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

ThreadingHTTPServer.request_queue_size = 512
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"reference listening on http://127.0.0.1:{server.server_address[1]}/api", flush=True)
server.serve_forever()
'''


def launch(command, env=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
    line = process.stdout.readline()
    return process, int(line.rsplit(":", 1)[1].split("/")[0])


def request(port, path, body, key=KEY):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: {key}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as conn:
        conn.sendall(head + body)
        answer = bytearray()
        while chunk := conn.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1]), bytes(answer.split(b"\r\n\r\n", 1)[1])


def record(job, step):
    return json.dumps({"step": step, "job_id": job, "payload": {"data": [
        {"name": "loss", "type": "NUMBER", "value": {"loss": 1.0 / (step + 1)}, "priority": 3},
        {"name": "probabilities", "type": "NUMBER", "value": {f"class {i}": i / 10 for i in range(10)},
         "priority": 3}]}}).encode()


def send_records(port, job, records, threads):
    """Runs in a sending process: `threads` senders, each sending `records`
    records one after another; returns every latency and the failures."""
    latencies, failures = [], []

    def sender():
        for step in range(records):
            began = time.perf_counter()
            try:
                status, _ = request(port, "/api/events/job/record", record(job, step))
            except OSError:
                status = None
            latencies.append(time.perf_counter() - began)
            if status != 200:
                failures.append(status)

    workers = [threading.Thread(target=sender) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return latencies, failures


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def peak_memory(process, field="VmHWM"):
    status = Path(f"/proc/{process.pid}/status").read_text()
    return int(status.split(f"{field}:")[1].split()[0]) / 1024  # MB


def load(pool, port, job, senders, records):
    began = time.perf_counter()
    parts = [pool.submit(send_records, port, job, records, PER_PROCESS) for _ in range(senders // PER_PROCESS)]
    results = [p.result() for p in parts]
    elapsed = time.perf_counter() - began
    latencies = [x for lat, _ in results for x in lat]
    failures = [x for _, fail in results for x in fail]
    return elapsed, latencies, failures


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--senders", type=int, default=16)
    p.add_argument("--records", type=int, default=300, help="records each sender sends")
    p.add_argument("--large-mb", type=int, default=60)
    args = p.parse_args()
    senders = max(PER_PROCESS, args.senders // PER_PROCESS * PER_PROCESS)
    total = senders * args.records
    env = {**os.environ, "TAVRIN_DASHBOARD_KEY": KEY}

    with tempfile.TemporaryDirectory() as tmp, ProcessPoolExecutor(senders // PER_PROCESS) as pool:
        data = Path(tmp) / "data"
        service, port = launch([sys.executable, str(SERVER), "--port", "0", "--data", str(data)], env)
        reference, ref_port = launch([sys.executable, "-c", REFERENCE])
        try:
            status, reply = request(port, "/api/events/job/start", b'{"config": {}}')
            job = json.loads(reply)["job_id"]
            load(pool, port, job, PER_PROCESS, 20)  # warm up both (processes, caches)
            load(pool, ref_port, job, PER_PROCESS, 20)
            idle_memory = peak_memory(service)

            elapsed, latencies, failures = load(pool, port, job, senders, args.records)
            stored = (data / job / "records.jsonl").read_bytes().count(b"\n") - PER_PROCESS * 20
            ref_elapsed, ref_latencies, ref_failures = load(pool, ref_port, job, senders, args.records)
            rate, ref_rate = stored / elapsed, total / ref_elapsed
            print(f"dashboard service, {senders} concurrent senders, {args.records} records each, "
                  f"one connection per record ({os.cpu_count()} cpus, Python {sys.version.split()[0]})")
            print(f"  service    {rate:7.0f} records stored/s   p50 {percentile(latencies, 50) * 1e3:6.1f} ms   "
                  f"p99 {percentile(latencies, 99) * 1e3:6.1f} ms   stored {stored}/{total}, failed {len(failures)}")
            print(f"  reference  {ref_rate:7.0f} requests/s        p50 {percentile(ref_latencies, 50) * 1e3:6.1f} ms   "
                  f"p99 {percentile(ref_latencies, 99) * 1e3:6.1f} ms   (stdlib ThreadingHTTPServer, nothing stored; "
                  f"failed {len(ref_failures)})")
            print(f"  ratio service / reference  {rate / ref_rate:.2f}")
            print(f"  service peak memory {peak_memory(service):.1f} MB (idle {idle_memory:.1f} MB)")

            # A large record from another job, and small records while it is stored.
            status, reply = request(port, "/api/events/job/start", b'{"config": {}}')
            big_job = json.loads(reply)["job_id"]
            entry = {"name": "loss", "type": "NUMBER", "value": {f"class {i}": i / 7 for i in range(10)}, "priority": 3}
            big = json.dumps({"step": 0, "job_id": big_job, "payload": {
                "data": [entry] * (args.large_mb * 1_000_000 // (len(json.dumps(entry)) + 2))}}).encode()
            before = peak_memory(service)
            done = {}

            def send_big():
                began = time.perf_counter()
                done["status"] = request(port, "/api/events/job/record", big)[0]
                done["seconds"] = time.perf_counter() - began

            thread = threading.Thread(target=send_big)
            thread.start()
            small = []
            while thread.is_alive():
                began = time.perf_counter()
                request(port, "/api/events/job/record", record(job, 0))
                small.append(time.perf_counter() - began)
                time.sleep(0.01)
            thread.join()
            grown = peak_memory(service) - before
            print(f"  a {len(big) / 1e6:.0f} MB record: stored in {done['seconds']:.1f} s (status {done['status']}); "
                  f"{len(small)} small records meanwhile, latency p50 {percentile(small, 50) * 1e3:.1f} ms, "
                  f"max {max(small) * 1e3:.1f} ms")
            print(f"  peak memory growth {grown:.0f} MB = {grown / (len(big) / 2**20):.1f} x the record's size")

            # Connections without the key that send large headers and never finish them.
            before = peak_memory(service, "VmRSS")
            held = []
            line = b"x-pad: " + b"a" * 60_000 + b"\r\n"
            for _ in range(HEADER_CONNECTIONS):
                conn = socket.create_connection(("127.0.0.1", port), timeout=10)
                conn.setblocking(False)
                held.append(conn)
                try:
                    conn.send(b"POST /api/events/job/start HTTP/1.1\r\n")
                    for _ in range(5):
                        conn.send(line)
                except OSError:
                    pass  # the service stopped taking them
            time.sleep(1)
            print(f"  {HEADER_CONNECTIONS} connections sending 300 KB of headers each, without the key: memory "
                  f"+{peak_memory(service, 'VmRSS') - before:.1f} MB (resident)")
            for conn in held:
                conn.close()
        finally:
            for process in (service, reference):
                process.terminate()
                process.wait(timeout=10)


if __name__ == "__main__":
    main()
