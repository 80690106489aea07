// Session: requests through a pool of libcurl connection caches, so that
// requests from several threads run at once, each transfer outside the GIL.
// On the main thread, where Python runs its signal handlers, a transfer asks
// for them as it runs and ends with the exception a handler raises.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/instances.h"
#include "python/support/json.h"
#include "python/support/secret_arguments.h"
#include "python/vimzo/http_impl/http.h"

namespace vimzo::python::http {

namespace {

namespace core = vimzo::http;

// The C++ state behind each Session instance. Request reaches its pool through StateOf, and
// close() empties the pool.
struct Session {
  core::ClientPool clients;
};

// Requests of this thread that a signal handler's exception ended.
thread_local std::uint64_t interrupted_requests = 0;

// The exception of a signal handler that ran during a transfer. Made and
// ended with the GIL held.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  // Releases an exception that Check fetched but that was never handed to Raise.
  ~Interruption() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }

  // The transfer's should_stop, on the main thread without the GIL: runs the
  // handlers of the signals that came meanwhile.
  bool Check() {
    // With the GIL taken, PyErr_CheckSignals runs Python's pending signal handlers. It returns
    // nonzero only when a handler raised, e.g. KeyboardInterrupt after Ctrl-C.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    // The exception is taken out of the thread's error state so the GIL can be dropped again.
    // Returning true asks the transfer to stop.
    PyErr_Fetch(&type_, &value_, &trace_);
    return true;
  }

  // Lets Request tell a stop it asked for apart from an ordinary transfer failure.
  bool pending() const { return type_ != nullptr; }

  // Raises the handler's exception as it was, for nothing to retry or wrap.
  [[noreturn]] void Raise() {
    // The count is what _interrupted_requests reports for this thread.
    ++interrupted_requests;
    // PyErr_Restore steals the three references, so the fields are nulled before the throw, or the
    // destructor would release them a second time.
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

bool OnMainThread() {
  // Compares the calling thread's ident with the main thread's; it imports threading and so needs
  // the GIL.
  py::module_ threading = py::module_::import("threading");
  py::object main_ident = threading.attr("main_thread")().attr("ident");
  return main_ident.equal(threading.attr("get_ident")());
}

// Writes the body straight into a bytes object of the announced size; a body
// with no length, or one that outgrows it, is gathered in a string instead.
class BytesSink : public core::BodySink {
 public:
  // The GIL is taken only when there is a bytes object to free; a sink that gathered into the
  // string is destroyed without it.
  ~BytesSink() override {
    if (bytes_ != nullptr) {
      py::gil_scoped_acquire gil;
      Py_CLEAR(bytes_);
    }
  }

  void Begin(std::optional<std::uint64_t> expected_size) override {
    // A missing or zero length, or one beyond Py_ssize_t, leaves bytes_ null, so Append gathers
    // everything into overflow_.
    if (!expected_size || *expected_size == 0 ||
        *expected_size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      return;
    }
    py::gil_scoped_acquire gil;
    // Null data makes an uninitialised bytes object of that length. Append fills it in place, and
    // Python sees it only after Finish.
    bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*expected_size));
    if (bytes_ == nullptr) {
      // A length that does not fit in memory: gather what really arrives.
      PyErr_Clear();
      return;
    }
    capacity_ = static_cast<std::size_t>(*expected_size);
    AdviseHugePages({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_)), capacity_});
  }

  void Append(ByteView chunk) override {
    // Chunks are copied into the preallocated object while they fit. e.g. with 1000 bytes
    // announced, chunks of 600 and 400 fill it exactly, and one more byte takes the path below.
    if (bytes_ != nullptr && chunk.size() <= capacity_ - filled_) {
      std::memcpy(PyBytes_AS_STRING(bytes_) + filled_, chunk.data(), chunk.size());
      filled_ += chunk.size();
      return;
    }
    if (bytes_ != nullptr) {
      // On the first chunk that does not fit, the bytes received so far move into overflow_ and
      // the object is freed. From then on everything accumulates in the string, and the GIL is
      // held only for the free.
      overflow_.assign(PyBytes_AS_STRING(bytes_), filled_);
      py::gil_scoped_acquire gil;
      Py_CLEAR(bytes_);
    }
    overflow_.append(AsChars(chunk));
  }

  // With the GIL held.
  py::bytes Finish() {
    // A body that never used the preallocated object is copied from the string into new bytes.
    if (bytes_ == nullptr) return ToPyBytes(std::string_view(overflow_));
    // A body shorter than announced shrinks the object to filled_ bytes. When the resize fails,
    // _PyBytes_Resize frees the object and nulls bytes_.
    if (filled_ != capacity_ && _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(filled_)) != 0) {
      throw py::error_already_set();
    }
    // Ownership moves to the returned object, and bytes_ is nulled so the destructor does not free
    // it.
    PyObject* done = bytes_;
    bytes_ = nullptr;
    return py::reinterpret_steal<py::bytes>(done);
  }

 private:
  // An owned reference to the preallocated body, or null while the body is gathered in overflow_.
  PyObject* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  // How many bytes of bytes_ are written so far; it never exceeds capacity_.
  std::size_t filled_ = 0;
  std::string overflow_;
};

// A str key or value as UTF-8, bytes as they are, anything else through str().
std::string ParamText(const py::handle& value) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    return TextOrBytes(value, "params value");
  }
  // Other values are sent as their str() text, e.g. the int 5 as '5' and True as 'True'.
  return TextOrBytes(py::str(value), "params value");
}

core::HeaderList Params(const py::object& params) {
  core::HeaderList out;
  if (params.is_none()) return out;
  py::object pairs = params;
  // A mapping gives its items(). Anything else is iterated directly and must yield pairs.
  if (py::hasattr(params, "items")) pairs = params.attr("items")();
  for (const auto& item : pairs) {
    if (!PySequence_Check(item.ptr()) || PySequence_Size(item.ptr()) != 2) {
      // PySequence_Size may have set an error for an unusual item; it is cleared so the TypeError
      // below is the one raised.
      PyErr_Clear();
      Raise(PyExc_TypeError, "params must be a mapping or a sequence of (name, value) pairs");
    }
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    py::object name = pair[0], value = pair[1];
    // A None value drops the parameter, and None items inside a list are skipped: {'a': [1, None,
    // 2], 'b': None} gives the pairs (a, 1) and (a, 2).
    if (value.is_none()) continue;
    // A list or tuple value repeats the name once per item.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
      for (const auto& each : value) {
        if (!each.is_none()) out.emplace_back(ParamText(name), ParamText(each));
      }
      continue;
    }
    out.emplace_back(ParamText(name), ParamText(value));
  }
  return out;
}

core::HeaderList Headers(const py::object& headers) {
  core::HeaderList out;
  if (headers.is_none()) return out;
  // Unlike params, headers must be a mapping; a list of pairs is refused.
  if (!py::hasattr(headers, "items")) Raise(PyExc_TypeError, "headers must be a mapping");
  for (const auto& item : headers.attr("items")()) {
    // items() must yield real 2-tuples; any other shape is refused.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      Raise(PyExc_TypeError, "headers.items() must give (name, value) pairs");
    }
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // A None value leaves that header out of the request.
    if (pair[1].is_none()) continue;
    // Names and values may be str or bytes, and the mapping's order is kept.
    out.emplace_back(TextOrBytes(pair[0], "header name"), TextOrBytes(pair[1], "header value"));
  }
  return out;
}

bool HasHeader(const core::HeaderList& headers, const char* name) {
  for (const auto& header : headers) {
    // Names must match in length and then case-insensitively, so 'content-type' matches
    // 'Content-Type' but 'Content-Type-X' does not.
    if (header.first.size() == std::strlen(name) &&
        strncasecmp(header.first.c_str(), name, header.first.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<double> Seconds(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  // bool is refused although it is a number, so timeout=True is a TypeError instead of one second.
  if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr())) {
    Raise(PyExc_TypeError, "timeout must be a number of seconds, a (connect, read) pair or None");
  }
  // Any other number goes through float(), e.g. 5 becomes 5.0 seconds.
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

void SetTimeouts(const py::object& timeout, core::Request& request) {
  // A pair sets the two time-outs separately: (3, 30) gives connect 3.0 and read 30.0, and None in
  // either place leaves that one unset.
  if (PyTuple_Check(timeout.ptr()) || PyList_Check(timeout.ptr())) {
    py::sequence pair = timeout;
    if (py::len(pair) != 2) {
      Raise(PyExc_ValueError, "timeout must be a (connect, read) pair or a single number");
    }
    request.connect_timeout = Seconds(pair[0]);
    request.read_timeout = Seconds(pair[1]);
    return;
  }
  // A single number, or None, applies to both the connect and the read time-out.
  request.connect_timeout = request.read_timeout = Seconds(timeout);
}

void SetBodyLimit(const py::object& limit, core::Request& request) {
  if (limit.is_none()) return;
  // Only int is accepted; bool and float are refused.
  if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr())) {
    Raise(PyExc_TypeError, "body_limit must be an int or None");
  }
  // Negative limits are refused here, so the conversion below only ever sees values of 0 or more.
  if (PyObject_RichCompareBool(limit.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    Raise(PyExc_ValueError, "body_limit must be at least 0");
  }
  const unsigned long long bytes = PyLong_AsUnsignedLongLong(limit.ptr());
  if (PyErr_Occurred()) {
    // Past what any machine can hold it is no limit at all.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  // The limit goes to the request in bytes, e.g. 1048576 for 1 MiB.
  request.max_body_size = bytes;
}

void SetVerify(const py::object& verify, core::Request& request) {
  // Tested first: True selects the system certificate store, and False turns verification off.
  if (PyBool_Check(verify.ptr())) {
    request.verify.mode =
        verify.ptr() == Py_True ? core::VerifyMode::kSystemStore : core::VerifyMode::kOff;
    return;
  }
  // A str, or any object with __fspath__ such as pathlib.Path, names a CA file. os.fspath may
  // return bytes, which TextOrBytes also accepts.
  if (PyUnicode_Check(verify.ptr()) || py::hasattr(verify, "__fspath__")) {
    request.verify.mode = core::VerifyMode::kCaFile;
    py::object path = py::module_::import("os").attr("fspath")(verify);
    request.verify.ca_file = TextOrBytes(path, "verify");
    // A path containing NUL could not be passed on as a C string, so it is refused here.
    if (request.verify.ca_file.find('\0') != std::string::npos) {
      Raise(PyExc_ValueError, "verify: the CA file path contains a NUL character");
    }
    return;
  }
  Raise(PyExc_TypeError, "verify must be True, False or the path of a CA file");
}

void SetAuth(const py::object& auth, core::Request& request) {
  // A falsy auth, such as None, () or [], sends no credentials.
  if (!IsTrue(auth)) return;
  if (!(PyTuple_Check(auth.ptr()) || PyList_Check(auth.ptr())) || py::len(auth) != 2) {
    Raise(PyExc_TypeError, "auth must be a (user, password) pair");
  }
  py::sequence pair = auth;
  std::pair<std::string, std::string> credentials;
  try {
    // User and password may each be str or bytes; str is encoded as UTF-8.
    credentials = {TextOrBytes(pair[0], "auth user"), TextOrBytes(pair[1], "auth password")};
  } catch (py::error_already_set& error) {
    // The codec's message would quote part of the credential.
    if (!error.matches(PyExc_UnicodeError)) throw;
    // The replacement message names neither the user nor the password.
    Raise(PyExc_ValueError, "auth: credentials must be encodable as UTF-8");
  }
  request.basic_auth = std::move(credentials);
}

py::object BuildResponse(const py::module_& m, const core::Response& response, py::bytes content) {
  // Response and CaseInsensitiveDict are looked up on the module, so RegisterHeaders and
  // RegisterResponse must have run first.
  py::object result = m.attr("Response")();
  py::object headers = m.attr("CaseInsensitiveDict")();
  for (const auto& [name, value] : response.headers) {
    // Header text is ISO 8859-1 on the wire; repeats are joined as one.
    py::object key = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
    // Latin-1 maps every byte to a single code point, so a null result here comes only from a
    // failed allocation.
    if (!key || !text) throw py::error_already_set();
    if (IsTrue(headers.attr("__contains__")(key))) {
      // Repeated names merge into one value: Vary 'a' then Vary 'b' gives 'a, b', and the stored
      // key takes the spelling of the last occurrence.
      text = py::str("{}, {}").format(headers[key], text);
    }
    headers[key] = text;
  }
  result.attr("status_code") = py::int_(response.status);
  result.attr("headers") = headers;
  result.attr("content") = std::move(content);
  // The URL goes through RedactUrl before Python sees it.
  result.attr("url") = py::str(core::RedactUrl(response.url));
  result.attr("reason") = py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(
      response.reason.data(), static_cast<Py_ssize_t>(response.reason.size()), nullptr));
  return result;
}

py::object Request(const py::module_& m, const py::object& self, const py::object& method,
                   const py::object& url, const py::object& headers, const py::object& params,
                   const py::object& data, const py::object& json, const py::object& auth,
                   py::object timeout, py::object verify, const py::object& allow_redirects,
                   core::LengthCheck length_check = core::LengthCheck::kEnforced) {
  // The pool is fetched from the instance's C++ state before any argument is converted.
  Session& session = StateOf<Session>(self);
  if (!PyUnicode_Check(method.ptr())) Raise(PyExc_TypeError, "method must be str");
  if (!PyUnicode_Check(url.ptr())) Raise(PyExc_TypeError, "url must be str");

  core::Request request;
  // The method is upper-cased, so 'get' is sent as GET.
  request.method = py::str(method.attr("upper")());
  // params become pairs that AppendQuery adds to the URL's query.
  request.url = core::AppendQuery(TextOrBytes(url, "url"), Params(params));
  request.headers = Headers(headers);

  // The body: data unless it is empty and json is given, as users expect.
  std::unique_ptr<BytesView> body_view;
  // body_text and body_view own the bytes that request.body points into, so both live in this
  // scope until Perform has returned.
  std::string body_text;
  // json is used only when data is falsy: data=b'' with json={'a': 1} sends the JSON, while
  // data=b'x' sends b'x' and ignores json.
  if (!IsTrue(data) && !json.is_none()) {
    body_text = DumpJson(json);
    request.body = AsBytes(body_text);
    // A caller's own Content-Type, in any letter case, is kept instead of the JSON default.
    if (!HasHeader(request.headers, "Content-Type")) {
      request.headers.emplace_back("Content-Type", "application/json");
    }
  } else if (!data.is_none()) {
    if (PyUnicode_Check(data.ptr())) {
      body_text = TextOrBytes(data, "data");
      request.body = AsBytes(body_text);
    } else {
      // Data that is not str goes through BytesView, and request.body points at its view.
      body_view = std::make_unique<BytesView>(data, "data");
      request.body = body_view->view();
    }
  }

  SetAuth(auth, request);
  // A None timeout or verify falls back to the session attribute, which an instance or subclass
  // may override. body_limit always comes from the session.
  if (timeout.is_none()) timeout = self.attr("timeout");
  SetTimeouts(timeout, request);
  if (verify.is_none()) verify = self.attr("verify");
  SetVerify(verify, request);
  SetBodyLimit(self.attr("body_limit"), request);
  // allow_redirects is judged by truthiness, so 0 or '' also turn redirects off.
  request.follow_redirects = IsTrue(allow_redirects);
  request.length_check = length_check;
  Interruption interruption;
  // Only the main thread runs signal handlers, so only there does the transfer poll them. The
  // lambda holds interruption by reference, and interruption lives until Request returns.
  if (OnMainThread()) request.should_stop = [&interruption] { return interruption.Check(); };

  BytesSink sink;
  core::Response response;
  try {
    // The GIL is released only for Perform. It is taken back when `released` is destroyed during
    // unwinding, before the catch block runs.
    py::gil_scoped_release released;
    response = session.clients.Perform(request, sink);
  } catch (const core::HttpError& error) {
    // A stop caused by a signal handler re-raises that handler's exception, e.g.
    // KeyboardInterrupt, in place of a request error.
    if (interruption.pending()) interruption.Raise();
    RaiseHttpError(m, error);
  }
  // Finish runs with the GIL held again and turns the gathered body into the Response's content.
  return BuildResponse(m, response, sink.Finish());
}

}  // namespace

void RegisterSession(py::module_& m) {
  // dynamic_attr lets an instance carry its own timeout, verify or body_limit, and Request reads
  // them through self.
  py::class_<Session> cls(m, "Session", py::dynamic_attr(),
                          "Requests sharing a pool of connections. Safe to share between "
                          "threads: requests from several threads run at once.");
  cls.def(py::init<>());
  cls.attr("verify") = true;
  // By default a request has 10 seconds to connect and 60 to read.
  cls.attr("timeout") = py::make_tuple(10, 60);
  // The longest response body a request takes, in bytes; None for no limit.
  cls.attr("body_limit") = py::none();

  py::module_ module = m;
  // Their arguments may hold credentials: a call that fits no signature is
  // refused without quoting them.
  auto define = [&cls](const char* name, py::cpp_function function) {
    cls.attr(name) = MethodWithoutArgumentEcho(function, cls);
  };
  define(
      "request",
      py::cpp_function(
          [module](const py::object& self, const py::object& method, const py::object& url,
                   const py::object& headers, const py::object& params, const py::object& data,
                   const py::object& json, const py::object& auth, const py::object& timeout,
                   const py::object& verify, const py::object& allow_redirects) {
            return Request(module, self, method, url, headers, params, data, json, auth, timeout,
                           verify, allow_redirects);
          },
          py::name("request"), py::is_method(cls), py::arg("method"), py::arg("url"),
          py::arg("headers") = py::none(), py::arg("params") = py::none(),
          py::arg("data") = py::none(), py::arg("json") = py::none(), py::arg("auth") = py::none(),
          py::arg("timeout") = py::none(), py::arg("verify") = py::none(),
          py::arg("allow_redirects") = true, "Sends one request and returns its Response."));

  // Object transfer's ranged requests: the answer's "Content-Length" is the
  // caller's to compare with the body or, `read_length` false, not read.
  cls.def(
      "_request_judging_length",
      [module](const py::object& self, const py::object& method, const py::object& url,
               const py::object& headers, const py::object& data, bool read_length) {
        // params, json, auth, timeout and verify are None here, so the session's timeout and
        // verify apply and redirects are followed.
        return Request(module, self, method, url, headers, py::none(), data, py::none(), py::none(),
                       py::none(), py::none(), py::bool_(true),
                       read_length ? core::LengthCheck::kByCaller : core::LengthCheck::kNotRead);
      },
      py::arg("method"), py::arg("url"), py::arg("headers") = py::none(),
      py::arg("data") = py::none(), py::arg("read_length") = true,
      "Sends one request whose answer's Content-Length the caller judges.");

  // Every verb goes through self.request, so a subclass's request is used.
  for (const char* verb : {"get", "delete", "head"}) {
    std::string upper = verb;
    // Upper-cases by ASCII offset, which works because every verb is lowercase letters: 'get'
    // becomes 'GET'.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    define(verb,
           py::cpp_function(
               [upper](const py::object& self, const py::object& url, const py::kwargs& kwargs) {
                 // The remaining keywords pass unchanged to request, so any keyword that request
                 // takes can be given here.
                 return self.attr("request")(upper, url, **kwargs);
               },
               py::name(verb), py::is_method(cls), py::arg("url")));
  }
  define("put",
         py::cpp_function(
             [](const py::object& self, const py::object& url, const py::object& data,
                const py::kwargs& kwargs) {
               // data is a parameter of put itself, so put(url, b'x') works positionally.
               return self.attr("request")("PUT", url, py::arg("data") = data, **kwargs);
             },
             py::name("put"), py::is_method(cls), py::arg("url"), py::arg("data") = py::none()));
  define("post", py::cpp_function(
                     [](const py::object& self, const py::object& url, const py::object& data,
                        const py::object& json, const py::kwargs& kwargs) {
                       // data and json are parameters of post itself, so post(url, b'x') sends
                       // b'x' positionally.
                       return self.attr("request")("POST", url, py::arg("data") = data,
                                                   py::arg("json") = json, **kwargs);
                     },
                     py::name("post"), py::is_method(cls), py::arg("url"),
                     py::arg("data") = py::none(), py::arg("json") = py::none()));
  cls.def(
      "close",
      [](Session& session) {
        // As during a transfer, the GIL is released while the pool closes its connections.
        py::gil_scoped_release released;
        session.clients.Close();
      },
      "Closes the session's connections; a later request opens new ones.");
  cls.def("__enter__", [](const py::object& self) { return self; });
  cls.def("__exit__", [](const py::object& self, const py::args&) {
    // Goes through self.close, so a subclass's close is used. Returning False lets an exception
    // from the with block propagate.
    self.attr("close")();
    return false;
  });

  m.def(
      "_interrupted_requests", [] { return interrupted_requests; },
      "How many requests of the calling thread a signal handler's exception ended.");

  m.attr("request") = WithoutArgumentEcho(
      py::cpp_function(
          [module](const py::object& method, const py::object& url, const py::kwargs& kwargs) {
            // A new Session for each call. It is closed after success and after failure alike, and
            // the response or the exception is passed back unchanged.
            py::object session = module.attr("Session")();
            try {
              py::object response = session.attr("request")(method, url, **kwargs);
              session.attr("close")();
              return response;
            } catch (...) {
              session.attr("close")();
              throw;
            }
          },
          py::name("request"), py::scope(m), py::arg("method"), py::arg("url"),
          "Sends one request through a fresh Session."),
      m);
}

}  // namespace vimzo::python::http
