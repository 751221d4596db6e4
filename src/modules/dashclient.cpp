// tavrin.dashclient: reports one run to the results dashboard as a job.
//
// Building a TavrinLogger opens the job; every `log` call sends one step's
// images and records from a thread of its own; `finish` ends the job.  The
// client keeps a little state beyond the job's id so that no record arrives
// after its job has ended and no failure goes unreported:
//   _threads  the logging threads that `finish` still has to wait for,
//   _failure  (error, message) of the first failure, carried by the end request,
//   _ended    set once the service has accepted the end request,
//   _lock     guards the three above and lets one end request out at a time.
#include "core/core.hpp"

#include <cmath>

namespace {

// Serialises access to the client's shared state for one scope.
class Held {
public:
    explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~Held() {
        try {
            lock_.attr("release")();
        } catch (...) {
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    py::object lock_;
};

// The body with every NaN and infinity replaced by None: the HTTP client
// refuses non-finite numbers in JSON, and a lost record is worse than a null.
// Containers are copied only where something changed; the caller's records
// stay as they were.
py::object finite(py::handle value) {
    if (PyFloat_Check(value.ptr())) {
        if (std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return py::reinterpret_borrow<py::object>(value);
        return py::none();
    }
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        bool changed = false;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object v = finite(item.second);
            changed = changed || !v.is(item.second);
            out[item.first] = v;
        }
        return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        bool changed = false;
        for (auto item : value) {
            py::object v = finite(item);
            changed = changed || !v.is(item);
            out.append(v);
        }
        return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool is_loopback(py::handle host) {
    if (py::str(host).attr("lower")().equal(py::str("localhost"))) return true;
    try {
        return core::truth(py::module_::import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The service's API address: the module's BASE_URL, unless the environment
// names another.  The access key goes with every request, so only a loopback
// address may be plain http.
py::object service_address(const core::Call &c) {
    py::object url = c.global("BASE_URL");
    py::object env = c.global("os").attr("environ").attr("get")("TAVRIN_DASHBOARD_URL");
    if (!env.is_none() && core::truth(env)) url = env;
    bool allowed = false;
    if (PyUnicode_Check(url.ptr())) {
        py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
        py::object scheme = parts.attr("scheme").attr("lower")();
        py::object host = parts.attr("hostname");
        if (!host.is_none() && core::truth(host))
            allowed = scheme.equal(py::str("https")) || (scheme.equal(py::str("http")) && is_loopback(host));
    }
    if (!allowed)
        core::raise(PyExc_ValueError,
                    "the results dashboard address " + core::repr(url) +
                        " is not allowed: every request carries the access key, so an address other "
                        "than loopback must use https");
    return url.attr("rstrip")("/");
}

// One POST to the service, with the access key and the request time-out.
py::object post(const core::Call &c, py::handle self, const char *endpoint, py::handle body) {
    py::object address = py::object(self.attr("base_url")) + py::str(endpoint);
    return c.global("requests").attr("post")(address, "headers"_a = self.attr("headers"), "json"_a = finite(body),
                                             "timeout"_a = c.global("TIMEOUT"));
}

py::object failure_text(const char *what, py::handle detail) { return py::str(what) + py::str(detail); }

// Keeps the first failure for the end request; later ones are only printed.
void remember(py::handle self, py::handle error, py::handle message) {
    Held held(self.attr("_lock"));
    if (self.attr("_failure").is_none()) self.attr("_failure") = py::make_tuple(error, message);
}

// A refused or broken request on the way: said at once, reported at the end.
void fail(py::handle self, py::handle message) {
    core::print(py::str("Failed with ") + py::str(message));
    remember(self, py::bool_(true), message);
}

py::object init(core::Call &c) {
    py::object self = c["self"];
    py::object threading = c.global("threading");
    self.attr("base_url") = service_address(c);
    self.attr("job_id") = py::none();
    py::dict headers;
    headers["x-api-key"] = c["tavrin_api_key"];
    self.attr("headers") = headers;
    self.attr("_lock") = threading.attr("Lock")();
    self.attr("_threads") = py::list();
    self.attr("_failure") = py::none();
    self.attr("_ended") = false;

    // In place before the start request, so the job is ended whatever it gives.
    c.global("atexit").attr("register")(self.attr("finish"));

    py::dict body;
    body["config"] = c["config"];
    py::object response;
    try {
        response = post(c, self, "/events/job/start", body);
    } catch (py::error_already_set &e) {
        py::object exceptions = c.global("requests").attr("exceptions");
        if (!e.matches(exceptions.attr("ConnectionError")) && !e.matches(exceptions.attr("Timeout"))) throw;
        // No job was opened, so there is none for the exit hook to end.
        self.attr("_ended") = true;
        py::object original = e.value();
        py::object message =
            py::str("cannot reach the results dashboard at {} ({}); start the dashboard service there, or set the "
                    "setting tavrin_logging to False to run without it")
                .format(self.attr("base_url"), original);
        py::object raised = e.type()(message, "request"_a = original.attr("request"),
                                     "response"_a = original.attr("response"));
        raised.attr("__cause__") = original;
        PyErr_SetObject(e.type().ptr(), raised.ptr());
        throw py::error_already_set();
    }
    if (core::truth(response.attr("ok")))
        self.attr("job_id") = response.attr("json")()[py::str("job_id")];
    else
        self.attr("finish")(true, failure_text("Failed to start job: ", response));
    return py::none();
}

py::object upload_file(core::Call &c) {
    py::object self = c["self"], step = c["iteration_step"], file_path = c["file_path"];
    py::object entity_name = file_path.attr("split")("/")[py::int_(-1)];
    py::object extension = entity_name.attr("split")(".")[py::int_(-1)];
    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = step;
    body["entity_name"] = entity_name;
    body["content_type"] = c["content_type"] + py::str("/") + extension;
    py::object response = post(c, self, "/events/job/upload", body);
    if (!core::truth(response.attr("ok"))) {
        fail(self, failure_text("Failed to get upload URL: ", response));
        return py::none();
    }
    py::object upload_url = response.attr("json")()[py::str("upload_url")];
    py::object key = response.attr("json")()[py::str("key")];

    // The upload address carries its own token: the access key stays home.
    py::object file = c.global("open")(file_path, "rb");
    py::object put;
    try {
        put = c.global("requests").attr("put")(upload_url, "data"_a = file, "timeout"_a = c.global("TIMEOUT"));
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (core::truth(put.attr("ok"))) return key;
    fail(self, failure_text("Failed to get upload key: ", put));
    return py::none();
}

py::object upload_log(core::Call &c) {
    py::object self = c["self"];
    py::dict body;
    body["step"] = c["iteration_step"];
    body["job_id"] = self.attr("job_id");
    body["payload"] = c["payload"];
    py::object response = post(c, self, "/events/job/record", body);
    if (!core::truth(response.attr("ok"))) fail(self, failure_text("Failed to upload log: ", response));
    return py::none();
}

// Waits for every logging thread but the caller's own, including any started
// meanwhile, so the end request is the job's last.
void join_logging_threads(const core::Call &c, py::handle self) {
    py::object current = c.global("threading").attr("current_thread")();
    for (;;) {
        py::list pending, running;
        {
            Held held(self.attr("_lock"));
            for (auto t : self.attr("_threads")) {
                if (!core::truth(t.attr("is_alive")())) continue;
                running.append(t);
                if (!t.is(current)) pending.append(t);
            }
            self.attr("_threads") = running;
        }
        if (pending.empty()) return;
        for (auto t : pending) t.attr("join")();
    }
}

py::object finish(core::Call &c) {
    py::object self = c["self"], error = c["error"], error_message = c["error_message"];
    // The steps logged before this call come first, also with their failures.
    join_logging_threads(c, self);
    if (core::truth(error)) {
        core::print(py::str("Failed with ") + py::str(error_message));
        remember(self, error, error_message);
    }

    Held held(self.attr("_lock"));
    if (core::truth(self.attr("_ended"))) return py::none();
    py::object failure = self.attr("_failure");
    core::print("Finishing...");
    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = failure.is_none() ? error : py::object(failure[py::int_(0)]);
    body["error_message"] = failure.is_none() ? error_message : py::object(failure[py::int_(1)]);
    py::object response = post(c, self, "/events/job/end", body);
    if (!core::truth(response.attr("ok")))
        core::raise(PyExc_Exception, core::str(failure_text("Failed to end job: ", response)));
    self.attr("_ended") = true;
    return py::none();
}

py::object start_logging(core::Call &c) {
    py::object self = c["self"];
    py::object thread = c.global("threading").attr("Thread")(
        "target"_a = self.attr("log_thread"), "args"_a = py::make_tuple(c["step"], c["data_log"], c["file_log"]));
    thread.attr("start")();
    Held held(self.attr("_lock"));
    py::list running;
    for (auto t : self.attr("_threads"))
        if (core::truth(t.attr("is_alive")())) running.append(t);
    running.append(thread);
    self.attr("_threads") = running;
    return py::none();
}

// One step's dashboard records: data_log entries first, then one record per
// uploaded file, all in one record request.
void send_step(const core::Call &c, py::handle self, py::handle step, py::handle data_log, py::handle file_log) {
    py::list records;
    for (auto item : py::reinterpret_borrow<py::object>(data_log).attr("items")()) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        if (PyDict_Check(value.ptr())) {
            py::dict record;
            record["name"] = name;
            record["type"] = "NUMBER";
            record["value"] = value;
            record["priority"] = c.global("NUMBER_PRIORITY");
            records.append(record);
            continue;
        }
        py::object kind = value.attr("content_type");
        bool sent = false;
        for (const char *k : {"IMAGE", "STRING", "NUMBER", "VEGA"})
            if (core::truth(core::eq(kind, py::str(k)))) {
                sent = true;
                break;
            }
        if (!sent) continue;
        py::dict record;
        record["name"] = name;
        record["type"] = value.attr("content_type");
        record["value"] = value.attr("data");
        record["priority"] = value.attr("priority");
        records.append(record);
    }
    for (auto item : py::reinterpret_borrow<py::object>(file_log).attr("items")()) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        py::list files;
        if (PyList_Check(value.ptr()))
            files = py::reinterpret_borrow<py::list>(value);
        else
            files.append(value);
        for (auto file : files) {
            py::object key =
                self.attr("upload_file")(step, file.attr("path"), "content_type"_a = file.attr("content_type"));
            py::dict value_of, record;
            value_of["key"] = key;
            value_of["caption"] = file.attr("caption");
            record["name"] = name;
            record["type"] = file.attr("content_type");
            record["value"] = value_of;
            record["priority"] = file.attr("priority");
            records.append(record);
        }
    }
    if (records.empty()) return;
    py::dict payload;
    payload["data"] = records;
    self.attr("upload_log")(step, payload);
}

py::object log_thread(core::Call &c) {
    py::object self = c["self"], step = c["step"];
    try {
        send_step(c, self, step, c["data_log"], c["file_log"]);
    } catch (py::error_already_set &e) {
        // A thread's exception would only reach standard error; the job's end
        // request has to say that this step's records did not all arrive.
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        fail(self, py::str("Failed to log step {}: {}: {}")
                       .format(step, py::type::handle_of(exc).attr("__name__"), exc));
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(dashclient, m) {
    core::import_as(m, "atexit", "atexit");
    core::import_as(m, "threading", "threading");
    core::import_as(m, "os", "os");
    core::import_as(m, "requests", "requests");
    m.attr("NUMBER_PRIORITY") = 3;
    // Where the dashboard service listens, read when a client is built; the
    // environment variable TAVRIN_DASHBOARD_URL overrides it.
    m.attr("BASE_URL") = "http://127.0.0.1:8765/api";
    // Seconds any one request may take before it fails.
    m.attr("TIMEOUT") = 30;
    core::make_class(m, "TavrinLogger",
                     {{"__init__", "self, tavrin_api_key, config", init},
                      {"upload_file", "self, iteration_step, file_path, content_type", upload_file},
                      {"upload_log", "self, iteration_step, payload", upload_log},
                      {"finish", "self, error=, error_message=", finish, {py::bool_(false), py::none()}},
                      {"log", "self, step, data_log, file_log", start_logging},
                      {"log_thread", "self, step, data_log, file_log", log_thread}});
}
