// tavrin.dashclient: reports one run to the results dashboard as a job.
//
// Building a TavrinLogger opens the job; every `log` call sends one step's
// images and records from a thread of its own; `finish` ends the job.  The
// client keeps a little state beyond the job's id so that no record arrives
// after its job has ended and no failure goes unreported:
//   _threads  the logging threads that `finish` still has to wait for,
//   _failure  (error, message) of the first failure, carried by the end request,
//   _closing  set by the first `finish`: from then on `log` refuses new steps,
//   _ended    set once the service has accepted the end request,
//   _fatal    the uncaught exception the interpreter held when the client was
//             built, so that only a later one counts as the program's crash,
//   _lock     guards the above and lets one end request out at a time.
#include "core/core.hpp"

#include <cmath>
#include <unordered_set>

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
// stay as they were.  Circular and too deep data fail here, with the JSON
// encoder's errors, before anything is sent.
class Finite {
public:
    py::object operator()(py::handle value) {
        if (PyFloat_Check(value.ptr())) {
            if (std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return py::reinterpret_borrow<py::object>(value);
            return py::none();
        }
        bool is_dict = PyDict_Check(value.ptr());
        if (!is_dict && !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        core::RecursionGuard guard(" while encoding a JSON object");
        OnPath on_path(path_, value.ptr());
        return is_dict ? dict(value) : sequence(value);
    }

private:
    // Marks a container as being walked, for the length of one visit.
    class OnPath {
    public:
        OnPath(std::unordered_set<PyObject *> &path, PyObject *container) : path_(path), container_(container) {
            if (!path_.insert(container_).second) core::raise(PyExc_ValueError, "Circular reference detected");
        }
        ~OnPath() { path_.erase(container_); }
        OnPath(const OnPath &) = delete;
        OnPath &operator=(const OnPath &) = delete;

    private:
        std::unordered_set<PyObject *> &path_;
        PyObject *container_;
    };

    py::object dict(py::handle value) {
        // A snapshot of the items: the walk runs Python code (hashing), and
        // borrowed entries of a dictionary changed meanwhile would dangle.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
        if (!items) throw py::error_already_set();
        py::dict out;
        bool changed = false;
        for (auto item : items) {
            py::object key = item[py::int_(0)], old = item[py::int_(1)];
            py::object v = (*this)(old);
            changed = changed || !v.is(old);
            out[key] = v;
        }
        return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
    }

    py::object sequence(py::handle value) {
        py::list out;
        bool changed = false;
        for (auto item : value) {
            py::object v = (*this)(item);
            changed = changed || !v.is(item);
            out.append(v);
        }
        return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
    }

    std::unordered_set<PyObject *> path_;
};

py::object finite(py::handle value) { return Finite()(value); }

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

[[noreturn]] void throw_timeout(const core::Call &c, py::handle address, py::handle timeout) {
    py::object message = py::str("no complete reply from {} within {} s").format(address, timeout);
    py::object exc = c.global("requests").attr("exceptions").attr("ReadTimeout")(message);
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

// One request, given at most TIMEOUT seconds in all.  The HTTP client's own
// time-out bounds each read, so a service that trickles its reply would hold
// the caller for as long as it liked: the request runs on a daemon thread of
// its own, and the caller stops waiting once the time is up.
py::object within_timeout(const core::Call &c, py::object request, py::object address, py::dict kwargs) {
    py::object timeout = c.global("TIMEOUT");
    kwargs["timeout"] = timeout;
    py::list outcome;  // [reply] or [None, exception]
    auto body = [request, address, kwargs, outcome](core::Call &) mutable -> py::object {
        try {
            outcome.append(request(address, **kwargs));
        } catch (py::error_already_set &e) {
            outcome.append(py::none());
            outcome.append(e.value());
        }
        return py::none();
    };
    py::object run = core::closure(c, "_request", "", body);
    py::object thread = c.global("threading").attr("Thread")("target"_a = run, "daemon"_a = true);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &e) {
        // No new threads while the interpreter shuts down: the exit hook's end
        // request then goes out on the caller's thread.
        if (!e.matches(PyExc_RuntimeError)) throw;
        return request(address, **kwargs);
    }
    thread.attr("join")(timeout);
    if (core::truth(thread.attr("is_alive")())) throw_timeout(c, address, timeout);
    if (outcome.empty()) core::raise(PyExc_RuntimeError, "the request to " + core::str(address) + " ended unanswered");
    if (outcome.size() == 1) return outcome[0];
    py::object exc = outcome[1];
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

// One POST to the service, with the access key and the request time-out.
py::object post(const core::Call &c, py::handle self, const char *endpoint, py::handle body) {
    py::object address = py::object(self.attr("base_url")) + py::str(endpoint);
    py::dict kwargs;
    kwargs["headers"] = self.attr("headers");
    kwargs["json"] = finite(body);
    return within_timeout(c, c.global("requests").attr("post"), address, kwargs);
}

py::object failure_text(const char *what, py::handle detail) { return py::str(what) + py::str(detail); }

// Prints one whole line in one write, so lines of several threads never run
// together.
void say(py::handle text) { core::print(py::str(text) + py::str("\n"), "end"_a = ""); }

// Keeps the first failure for the end request; later ones are only printed.
void remember(py::handle self, py::handle error, py::handle message) {
    Held held(self.attr("_lock"));
    if (self.attr("_failure").is_none()) self.attr("_failure") = py::make_tuple(error, message);
}

// A refused or broken request on the way: said at once, reported at the end.
void fail(py::handle self, py::handle message) {
    say(py::str("Failed with ") + py::str(message));
    remember(self, py::bool_(true), message);
}

// The uncaught exception the interpreter keeps for post-mortem inspection
// (the newer and the older name), or None.
py::object last_uncaught() {
    py::object sys = py::module_::import("sys");
    for (const char *name : {"last_exc", "last_value"}) {
        py::object exc = py::getattr(sys, name, py::none());
        if (!exc.is_none()) return exc;
    }
    return py::none();
}

// The text of the exception a program died of, or None.  An interactive
// session keeps its last error without ending, so it has none.
py::object fatal_exception(py::handle self) {
    py::object sys = py::module_::import("sys");
    if (py::hasattr(sys, "ps1")) return py::none();
    py::object exc = last_uncaught();
    if (exc.is_none() || exc.is(self.attr("_fatal"))) return py::none();
    py::object lines = py::module_::import("traceback").attr("format_exception_only")(py::type::handle_of(exc), exc);
    return py::str("").attr("join")(lines).attr("strip")();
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
    self.attr("_closing") = false;
    self.attr("_ended") = false;
    self.attr("_fatal") = last_uncaught();

    py::dict body;
    body["config"] = c["config"];
    py::object response;
    try {
        response = post(c, self, "/events/job/start", body);
    } catch (py::error_already_set &e) {
        py::object exceptions = c.global("requests").attr("exceptions");
        if (!e.matches(exceptions.attr("ConnectionError")) && !e.matches(exceptions.attr("Timeout"))) throw;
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
    if (!core::truth(response.attr("ok"))) {
        // The end goes out now; a job that never started leaves nothing for
        // the exit hook to end.
        self.attr("finish")(true, failure_text("Failed to start job: ", response));
        return py::none();
    }
    self.attr("job_id") = response.attr("json")()[py::str("job_id")];
    // Only a started job has an end to send at exit, also when the program
    // dies without calling finish.
    c.global("atexit").attr("register")(self.attr("finish"));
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

    // The whole file goes as bytes, so the request carries its length: a
    // streamed empty file would go out chunked, which upload addresses refuse.
    py::object file = c.global("open")(file_path, "rb");
    py::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // The upload address carries its own token: the access key stays home.
    py::dict kwargs;
    kwargs["data"] = content;
    py::object put = within_timeout(c, c.global("requests").attr("put"), upload_url, kwargs);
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

// Waits for every logging thread but the caller's own.  Once `_closing` is
// set no thread joins the list, so the end request is the job's last.
void join_logging_threads(const core::Call &c, py::handle self) {
    py::object current = c.global("threading").attr("current_thread")();
    py::list pending;
    {
        Held held(self.attr("_lock"));
        self.attr("_closing") = true;
        for (auto t : self.attr("_threads"))
            if (!t.is(current)) pending.append(t);
    }
    for (auto t : pending) t.attr("join")();
}

py::object finish(core::Call &c) {
    py::object self = c["self"], error = c["error"], error_message = c["error_message"];
    // The steps logged before this call come first, also with their failures.
    join_logging_threads(c, self);
    if (!core::truth(error) && !core::truth(self.attr("_ended"))) {
        // Called at exit after the program died: the end reports the crash.
        py::object fatal = fatal_exception(self);
        if (!fatal.is_none()) {
            error = py::bool_(true);
            error_message = fatal;
        }
    }
    if (core::truth(error)) {
        say(py::str("Failed with ") + py::str(error_message));
        remember(self, error, error_message);
    }

    Held held(self.attr("_lock"));
    if (core::truth(self.attr("_ended"))) return py::none();
    py::object failure = self.attr("_failure");
    say(py::str("Finishing..."));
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
    // Checked and registered under the lock, so a step is either refused here
    // or waited for by the finish that ends the job.  A client whose job never
    // started has no end to keep its records from, so it goes on sending.
    Held held(self.attr("_lock"));
    if (core::truth(self.attr("_closing")) && !self.attr("job_id").is_none())
        core::raise(PyExc_RuntimeError, "the dashboard job " + core::repr(self.attr("job_id")) +
                                            " has been finished; no more steps can be logged to it");
    py::object thread = c.global("threading").attr("Thread")(
        "target"_a = self.attr("log_thread"), "args"_a = py::make_tuple(c["step"], c["data_log"], c["file_log"]));
    thread.attr("start")();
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
            if (core::equals(kind, k)) {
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
    // Seconds any one request may take in all, from its start to its reply.
    m.attr("TIMEOUT") = 30;
    m.doc() = "The client of the results-dashboard service: one job per run.";
    core::make_class(
        m, "TavrinLogger", R"(A run's job on the results-dashboard service.

Building one opens the job; log() sends one step's records on a thread of its own; finish()
ends the job (also done at exit, with the error flag when the program died of an exception).)",
        {{"__init__", "self, tavrin_api_key, config", init, {}, R"(Open a job on the dashboard service (BASE_URL, or TAVRIN_DASHBOARD_URL).

Args:
    tavrin_api_key: the service's access key, sent with every request.
    config: the run configuration, a JSON-serialisable dictionary.)"},
         {"upload_file", "self, iteration_step, file_path, content_type", upload_file, {},
          R"(Upload one file of a step.

Args:
    iteration_step: the step number.
    file_path: the file to send, whole.
    content_type: its kind, e.g. "image" (the file's extension is appended).

Returns:
    the key the service stored the file under, or None when the upload failed.)"},
         {"upload_log", "self, iteration_step, payload", upload_log, {}, R"(Send one step's records.

Args:
    iteration_step: the step number.
    payload: a dictionary {"data": [record, ...]}.

Returns:
    None; a failure is printed and remembered for the job's end.)"},
         {"finish", "self, error=, error_message=", finish, {py::bool_(false), py::none()},
          R"(End the job, once: wait for the logging threads, then send the end request.

Args:
    error: end the job as failed.
    error_message: the failure's text.

Returns:
    None.  A failure while logging makes the end carry the error flag and the first failure's
    message.  Later calls send nothing.)"},
         {"log", "self, step, data_log, file_log", start_logging, {}, R"(Send one step's records on a thread of its own.

Args:
    step: the step number.
    data_log: name -> record (a dictionary of numbers, or a TavrinData).
    file_log: name -> TavrinFile, or a list of them; their image files are uploaded.

Returns:
    None.  Raises RuntimeError once finish() has begun.)"},
         {"log_thread", "self, step, data_log, file_log", log_thread, {}, R"(The body of log()'s thread: upload the files, then send the records.

Args:
    step: the step number.
    data_log: name -> record.
    file_log: name -> TavrinFile, or a list of them.

Returns:
    None; a failure is printed and remembered for the job's end.)"}});
}
