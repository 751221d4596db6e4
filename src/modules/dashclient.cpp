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
//   _sent     the body of the first end request: the service may have stored
//             it though its request failed, and it takes no other end after
//             it, so every later end request sends that body again,
//   _fatal    the uncaught exception the interpreter held when the client was
//             built, so that only a later one counts as the program's crash,
//   _lock     guards the above and lets one end request out at a time.
#include "core/core.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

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
// encoder's errors, before anything is sent.  The walk keeps its path on the
// heap, not on the C stack, so data nested as deeply as the encoder takes
// (the recursion limit raised) cannot overflow the stack here first.
class Finite {
public:
    py::object operator()(py::handle value) {
        if (!is_container(value)) return core::json_value(value);
        std::deque<Level> path;  // a deque builds each level in place
        path.emplace_back(on_path_, value);
        for (;;) {
            Level &level = path.back();
            if (!level.walked()) {
                py::object item = level.step();
                if (is_container(item))
                    path.emplace_back(on_path_, item);
                else
                    level.take(core::json_value(item));
                continue;
            }
            py::object done = level.result();
            path.pop_back();
            if (path.empty()) return done;
            path.back().take(done);
        }
    }

private:
    static bool is_container(py::handle value) {
        return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    }

    // Marks a container as being walked, for the length of its level.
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

    // One container being walked: its entries, the copy made so far, and
    // the entry whose value is being walked.  Each level counts as one level
    // of the interpreter's recursion, as it does in the encoder.
    class Level {
    public:
        Level(std::unordered_set<PyObject *> &on_path, py::handle container)
            : guard_(" while encoding a JSON object"),
              on_path_(on_path, container.ptr()),
              container_(py::reinterpret_borrow<py::object>(container)),
              is_dict_(PyDict_Check(container.ptr())) {
            // A snapshot of the entries: the walk runs Python code (hashing),
            // and borrowed entries of a container changed meanwhile would
            // dangle.
            items_ = py::reinterpret_steal<py::object>(is_dict_ ? PyDict_Items(container.ptr())
                                                                : PySequence_List(container.ptr()));
            if (!items_) throw py::error_already_set();
            out_ = is_dict_ ? py::object(py::dict()) : py::object(py::list());
        }

        bool walked() const { return next_ == PyList_GET_SIZE(items_.ptr()); }

        // The next entry's value, to be walked and then handed to take().
        py::object step() {
            py::handle entry = PyList_GET_ITEM(items_.ptr(), next_++);
            if (is_dict_) {
                key_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
                value_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
            } else {
                value_ = py::reinterpret_borrow<py::object>(entry);
            }
            return value_;
        }

        void take(py::object walked) {
            changed_ = changed_ || !walked.is(value_);
            int failed = is_dict_ ? PyDict_SetItem(out_.ptr(), key_.ptr(), walked.ptr())
                                  : PyList_Append(out_.ptr(), walked.ptr());
            if (failed) throw py::error_already_set();
        }

        py::object result() const { return changed_ ? out_ : container_; }

    private:
        core::RecursionGuard guard_;
        OnPath on_path_;
        py::object container_;
        py::object items_;  // list of (key, value) pairs, or of values
        Py_ssize_t next_ = 0;
        py::object out_, key_, value_;
        bool is_dict_;
        bool changed_ = false;
    };

    std::unordered_set<PyObject *> on_path_;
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

// The deadline of one request.  The HTTP client's own time-out bounds each
// read, so a service that trickles its reply would hold a request for as
// long as it liked; and a request left running on a thread of its own would
// go on reading, and could still be running when the interpreter shuts down.
// So a request runs on its caller's thread, and a watchdog thread, which never
// touches the interpreter, shuts the request's connections down once the time
// is up: the blocked read or write returns at once and the request fails.
//
// The watch learns the connections from the interpreter's "socket.connect"
// audit event, which is raised on the connecting thread, so it sees the
// sockets of its own thread's request only.  It keeps a duplicate of each
// descriptor: shutting down a number that the HTTP client had closed, and
// the system had handed to some other file, would harm that file.
class Watch {
public:
    // No deadline when `seconds` is None.
    explicit Watch(py::handle seconds) : outer_(watching) {
        static bool hooked = PySys_AddAuditHook(on_audit, nullptr) == 0;
        if (!hooked && PyErr_Occurred()) throw py::error_already_set();
        double limit = seconds.is_none() ? INFINITY : double(py::float_(py::reinterpret_borrow<py::object>(seconds)));
        if (limit < 1e9) {  // else infinite, or beyond any run
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(std::max(limit, 0.0)));
            try {
                dog_ = std::thread([this, deadline] {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (wake_.wait_until(lock, deadline, [this] { return done_; })) return;
                    expired_ = true;
                    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
                });
            } catch (std::system_error &e) {
                core::raise(PyExc_RuntimeError, std::string("cannot start the request's watchdog: ") + e.what());
            }
        }
        watching = this;
    }

    ~Watch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (dog_.joinable()) dog_.join();
        for (int fd : sockets_) ::close(fd);
        watching = outer_;
    }

    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    bool expired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

private:
    static int on_audit(const char *event, PyObject *args, void *) {
        Watch *watch = watching;
        if (watch == nullptr || std::strcmp(event, "socket.connect") != 0) return 0;
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
        int fd = PyObject_AsFileDescriptor(PyTuple_GET_ITEM(args, 0));
        if (fd < 0) {
            PyErr_Clear();
            return 0;
        }
        if (watch->adopt(fd)) return 0;
        // A connection begun after the deadline would wait out a time-out
        // of its own: refuse it at once.
        PyErr_SetString(PyExc_TimeoutError, "the request's time is up");
        return -1;
    }

    // False when the deadline has already passed.
    bool adopt(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (expired_) return false;
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) sockets_.push_back(copy);
        return true;
    }

    static thread_local Watch *watching;

    Watch *outer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false, expired_ = false;
    std::vector<int> sockets_;
    std::thread dog_;
};

thread_local Watch *Watch::watching = nullptr;

// At most this many bytes of a reply are read: the service's replies are a
// few hundred bytes, and a reply without end must not fill the memory.
constexpr Py_ssize_t MAX_REPLY = 64 * 1024;
// Redirects followed in one request at most, as many as the HTTP client's.
constexpr int MAX_REDIRECTS = 30;

[[noreturn]] void throw_object(py::handle exc) {
    PyErr_SetObject(py::type::handle_of(exc).ptr(), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void throw_timeout(const core::Call &c, py::handle address, py::handle timeout) {
    py::object message = py::str("no complete reply from {} within {} s").format(address, timeout);
    throw_object(c.global("requests").attr("exceptions").attr("ReadTimeout")(message));
}

// The scheme, host and port of an address, or None when its port is not a number.
py::object origin(py::handle address) {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(address);
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object port;
    try {
        port = parts.attr("port");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    if (port.is_none()) port = py::int_(scheme.equal(py::str("https")) ? 443 : 80);
    return py::make_tuple(scheme, parts.attr("hostname"), port);
}

// Reads the body of an accepted reply, so that its fields can be read with
// the HTTP client's own decoding and errors (response.json()).
void read_reply(const core::Call &c, py::handle response, py::handle address) {
    py::list parts;
    Py_ssize_t size = 0;
    for (auto chunk : response.attr("iter_content")(16384)) {
        size += py::len(chunk);
        if (size > MAX_REPLY)
            throw_object(c.global("requests").attr("exceptions").attr("RequestException")(
                py::str("the reply from {} is longer than {} bytes").format(address, MAX_REPLY),
                "response"_a = response));
        parts.append(chunk);
    }
    response.attr("_content") = py::bytes("").attr("join")(parts);
}

// One request, given at most TIMEOUT seconds in all, from its start to the
// end of what is read of its reply.  A redirect is followed only when it
// keeps the method and the body (307, 308) and goes to the same scheme, host
// and port: the access key and the body go nowhere else.  With `fields` the
// body of an accepted reply is read, up to MAX_REPLY bytes; any other reply is
// closed unread.
py::object exchange(const core::Call &c, py::object request, py::object address, py::dict kwargs, bool fields) {
    py::object timeout = c.global("TIMEOUT");
    kwargs["timeout"] = timeout;
    kwargs["allow_redirects"] = false;
    kwargs["stream"] = true;
    py::object exceptions = c.global("requests").attr("exceptions");
    Watch watch(timeout);
    py::object response;
    bool read = false;
    try {
        py::object target = address;
        for (int redirects = 0;; ++redirects) {
            response = request(target, **kwargs);
            if (!core::truth(response.attr("is_redirect"))) break;
            response.attr("close")();
            py::object status = response.attr("status_code");
            py::object next =
                py::module_::import("urllib.parse").attr("urljoin")(target, response.attr("headers")["location"]);
            if (!(status.equal(py::int_(307)) || status.equal(py::int_(308))) ||
                !origin(next).equal(origin(address)))
                throw_object(exceptions.attr("RequestException")(
                    py::str("{} redirected the request to {} ({}); it was not sent there: a request follows only "
                            "a redirect that keeps its method and body (307, 308) to the same scheme, host and port")
                        .format(target, next, status),
                    "response"_a = response));
            if (redirects == MAX_REDIRECTS)
                throw_object(exceptions.attr("TooManyRedirects")(
                    py::str("Exceeded {} redirects.").format(MAX_REDIRECTS), "response"_a = response));
            target = next;
        }
        read = fields && core::truth(response.attr("ok"));
        if (read) read_reply(c, response, target);
        response.attr("close")();
    } catch (py::error_already_set &e) {
        if (response) {
            try {
                response.attr("close")();
            } catch (py::error_already_set &) {
            }
        }
        // The HTTP client's own time-out per read is the same, so it may
        // strike first: the same failure, said the same way.
        if (e.matches(PyExc_Exception) && (watch.expired() || e.matches(exceptions.attr("ReadTimeout"))))
            throw_timeout(c, address, timeout);
        throw;
    }
    // A body cut short by the watchdog can look whole (one that ends with its
    // connection), so for a body read the deadline decides.
    if (read && watch.expired()) throw_timeout(c, address, timeout);
    return response;
}

// One POST to the service, with the access key; `fields` as in exchange().
py::object post(const core::Call &c, py::handle self, const char *endpoint, py::handle body, bool fields = false) {
    py::object address = py::object(self.attr("base_url")) + py::str(endpoint);
    py::dict kwargs;
    kwargs["headers"] = self.attr("headers");
    kwargs["json"] = finite(body);
    return exchange(c, c.global("requests").attr("post"), address, kwargs, fields);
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

// An exception as the last line of its traceback reads: "ValueError: text".
py::object describe(py::handle exc) {
    py::object lines = py::module_::import("traceback").attr("format_exception_only")(py::type::handle_of(exc), exc);
    return py::str("").attr("join")(lines).attr("strip")();
}

// The text of the exception a program died of, or None.  An interactive
// session keeps its last error without ending, so it has none.
py::object fatal_exception(py::handle self) {
    py::object sys = py::module_::import("sys");
    if (py::hasattr(sys, "ps1")) return py::none();
    py::object exc = last_uncaught();
    if (exc.is_none() || exc.is(self.attr("_fatal"))) return py::none();
    return describe(exc);
}

// sys.exit leaves nothing an exit hook could read: the interpreter handles
// SystemExit without keeping it.  So the first client with a job wraps
// sys.exit, and the wrapper notes the status the main thread last asked to
// exit with (sys.exit on any other thread ends only that thread).  A main
// thread that logs again has caught its SystemExit and gone on, so logging
// forgets the status.  Both are kept for the life of the process.
PyObject *exit_status = nullptr;       // that status, or null
PyObject *interpreter_exit = nullptr;  // the sys.exit that was wrapped

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void forget_exit() {
    if (on_main_thread()) Py_CLEAR(exit_status);
}

void note_exits(const core::Call &c) {
    if (interpreter_exit != nullptr) return;
    py::object sys = py::module_::import("sys");
    py::object original = sys.attr("exit");
    py::object doc = py::getattr(original, "__doc__", py::none());
    std::string text = doc.is_none() ? std::string() : std::string(py::str(doc));
    py::object wrapper = core::function(
        c.globals(), "exit", "status=",
        [](core::Call &call) -> py::object {
            py::object status = call["status"];
            if (on_main_thread()) {
                PyObject *previous = exit_status;
                exit_status = status.inc_ref().ptr();
                Py_XDECREF(previous);
            }
            return py::reinterpret_borrow<py::object>(interpreter_exit)(status);
        },
        {py::none()}, doc.is_none() ? nullptr : text.c_str());
    interpreter_exit = original.release().ptr();
    sys.attr("exit") = wrapper;
}

// "SystemExit: 3" when the main thread asked to exit with a failing status,
// else None.  As for the interpreter, None and 0 are success; any other
// number, a text or any other object is a failure.
py::object failed_exit() {
    if (exit_status == nullptr || exit_status == Py_None) return py::none();
    if (PyLong_Check(exit_status)) {
        int overflow = 0;
        long code = PyLong_AsLongAndOverflow(exit_status, &overflow);
        if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0 && code == 0) return py::none();
    }
    return describe(py::reinterpret_borrow<py::object>(PyExc_SystemExit)(py::handle(exit_status)));
}

// Whether the interpreter's exit hooks made this call: they call from no
// Python code at all, where any other caller has a frame of its own.
bool called_at_exit() { return PyEval_GetFrame() == nullptr; }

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
    self.attr("_sent") = py::none();
    self.attr("_fatal") = last_uncaught();

    py::dict body;
    body["config"] = c["config"];
    py::object response;
    try {
        response = post(c, self, "/events/job/start", body, true);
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
    // dies without calling finish, or ends through sys.exit.
    c.global("atexit").attr("register")(self.attr("finish"));
    note_exits(c);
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
    py::object response = post(c, self, "/events/job/upload", body, true);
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
    py::object put = exchange(c, c.global("requests").attr("put"), upload_url, kwargs, false);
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
    bool at_exit = called_at_exit();
    // The steps logged before this call come first, also with their failures.
    join_logging_threads(c, self);
    // Once an end has been sent, this call's arguments and the program's fate
    // no longer decide anything: that end goes again.
    if (self.attr("_sent").is_none()) {
        if (!core::truth(error) && !core::truth(self.attr("_ended"))) {
            // Called at exit after the program died, or asked to exit with a
            // failing status: the end reports it.
            py::object fatal = fatal_exception(self);
            if (fatal.is_none() && at_exit) fatal = failed_exit();
            if (!fatal.is_none()) {
                error = py::bool_(true);
                error_message = fatal;
            }
        }
        if (core::truth(error)) {
            say(py::str("Failed with ") + py::str(error_message));
            remember(self, error, error_message);
        }
    }

    Held held(self.attr("_lock"));
    if (core::truth(self.attr("_ended"))) return py::none();
    say(py::str("Finishing..."));
    py::object body = self.attr("_sent");
    if (body.is_none()) {
        py::object failure = self.attr("_failure");
        py::dict first;
        first["job_id"] = self.attr("job_id");
        first["error"] = failure.is_none() ? error : py::object(failure[py::int_(0)]);
        first["error_message"] = failure.is_none() ? error_message : py::object(failure[py::int_(1)]);
        body = first;
        self.attr("_sent") = body;
    }
    py::object refused;
    try {
        py::object response = post(c, self, "/events/job/end", body);
        if (!core::truth(response.attr("ok"))) refused = failure_text("Failed to end job: ", response);
    } catch (py::error_already_set &e) {
        // Nobody is left to catch an error at exit, and the interpreter would
        // print a whole traceback for it: one line says as much.
        if (!at_exit || !e.matches(PyExc_Exception)) throw;
        refused = py::str("Failed to end job: ") + describe(e.value());
    }
    if (refused) {
        if (!at_exit) core::raise(PyExc_Exception, core::str(refused));
        core::print(refused, "file"_a = py::module_::import("sys").attr("stderr"));
        return py::none();
    }
    self.attr("_ended") = true;
    return py::none();
}

py::object start_logging(core::Call &c) {
    py::object self = c["self"];
    // Checked and registered under the lock, so a step is either refused here
    // or waited for by the finish that ends the job.  A client whose job never
    // started has no end to keep its records from, so it goes on sending.
    forget_exit();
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
ends the job (also done at exit, with the error flag when the program died of an exception before
calling finish()).)",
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
    message.  Once the service has taken the end, later calls send nothing; until then each
    sends that same end again.)"},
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
