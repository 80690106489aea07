// Object transfer: whole and ranged GET and PUT of raw bytes at URLs the
// caller gives whole, as plain requests (no session headers, credentials or
// cookies), each under a fixed retry policy. Calls from several threads run
// at once: the session's requests take connections from a pool.
#include <algorithm>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;
using vimzo::python::AssertionsEnabled;
using vimzo::python::BareAssert;
using vimzo::python::HostType;
using vimzo::python::IsTrue;
using vimzo::python::Logger;
using vimzo::python::MakeHostClass;
using vimzo::python::Raise;

namespace {

constexpr char kModule[] = "vimzo.providers.server.ferry";
constexpr int kMaxAttempts = 10;
constexpr long kMaxWaitMs = 10000;
// The default of `body_limit`: far above the objects the library moves, yet
// a bound on what one answer may make the process hold.
constexpr long long kDefaultBodyLimit = 1LL << 30;

// The wait after failed attempt `attempt` (1 to 9): 2, 4, 8, then 10 s.
double WaitSeconds(int attempt) {
  return static_cast<double>(std::min(1000L << attempt, kMaxWaitMs)) / 1000.0;
}

bool Compare(const py::handle& a, const py::handle& b, int op) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// `raise entry`, or `raise entry()` when the table holds a type.
[[noreturn]] void RaiseEntry(py::object entry) {
  if (PyType_Check(entry.ptr())) entry = entry();
  if (!PyExceptionInstance_Check(entry.ptr())) {
    Raise(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(entry.ptr())), entry.ptr());
  throw py::error_already_set();
}

// One attempt: the request, then the status table, a failing status, and for
// a ranged request the length check.
py::object Attempt(const py::module_& m, const py::object& method, const py::object& url,
                   const py::object& data, const py::object& headers) {
  const bool ranged =
      IsTrue(headers) && PySequence_Contains(headers.ptr(), py::str("Range").ptr()) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();
  // The length check is an assertion: under -O the header is not even read.
  const bool checked = ranged && AssertionsEnabled();
  py::object session = m.attr("_session");
  py::object response;
  try {
    // A ranged answer's "Content-Length" is the check's to judge, not the
    // transport's: whatever it says, the body comes back whole.
    response = ranged ? session.attr("_request_judging_length")(
                            method.attr("upper")(), url, py::arg("headers") = headers,
                            py::arg("data") = data, py::arg("read_length") = checked)
                      : session.attr("request")(method.attr("upper")(), url, py::arg("data") = data,
                                                py::arg("headers") = headers);
  } catch (py::error_already_set& error) {
    // The transport refuses a value that is no decimal number, or two
    // different ones, before the check can read them; the check names either
    // a value error.
    if (!checked ||
        !error.matches(py::module_::import("vimzo.http").attr("InvalidContentLength"))) {
      throw;
    }
    py::raise_from(error, PyExc_ValueError,
                   "The Content-Length of the ranged answer is not a decimal integer.");
    throw py::error_already_set();
  }
  py::object status = response.attr("status_code");
  py::object table = m.attr("_retry_exceptions");
  if (PySequence_Contains(table.ptr(), status.ptr()) == 1) RaiseEntry(table[status]);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (Compare(status, py::int_(400), Py_GE) && Compare(status, py::int_(599), Py_LE)) {
    response.attr("raise_for_status")();
  }
  if (checked) {
    py::object announced = response.attr("headers")[py::str("Content-Length")];
    py::object length =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(announced);
    py::object content = response.attr("content");
    BareAssert(Compare(length, py::int_(py::len(content)), Py_EQ));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return response;
}

}  // namespace

VIMZO_MODULE(ferry, m) {
  m.doc() = "Moves blobs to and from object storage, with ranged GET, PUT and retries.";
  py::module_ client = py::module_::import("vimzo.providers.server.client");
  Logger logger("vimzo.providers.server.ferry");

  // Bound once; kept as module members so that tests can replace them.
  m.attr("_retry_on_exception") = client.attr("_retry_on_exception");
  m.attr("_retry_exceptions") = client.attr("_retry_exceptions");
  // Looked up at every wait, so tests can check the schedule without waiting.
  m.attr("_sleep") = py::module_::import("time").attr("sleep");
  py::object interrupted_requests = py::module_::import("vimzo.http").attr("_interrupted_requests");
  py::module_ module = m;
  // The longest body a GET takes, in bytes (None: no bound); read at every
  // request, through the session's own body_limit.
  m.attr("body_limit") = py::int_(kDefaultBodyLimit);
  py::dict members;
  members["body_limit"] = HostType(&PyProperty_Type)(py::cpp_function(
      [module](const py::object&) { return module.attr("body_limit"); }, py::name("body_limit")));
  m.attr("_session") = MakeHostClass("_Session", py::module_::import("vimzo.http").attr("Session"),
                                     kModule, "The session of ferry's requests.", members)();

  m.def(
      "_make_request",
      [module, interrupted_requests](const py::object& method, const py::object& url,
                                     const py::object& data,
                                     const py::object& headers) -> py::object {
        if (!PyUnicode_Check(method.ptr())) Raise(PyExc_TypeError, "method must be str");
        for (int attempt = 1;; ++attempt) {
          py::object interrupted = interrupted_requests();
          try {
            return Attempt(module, method, url, data, headers);
          } catch (py::error_already_set& error) {
            // Interrupts and exits are never retried, nor is what a signal
            // handler raised during the request, whatever its type.
            if (!error.matches(PyExc_Exception)) throw;
            if (!interrupted_requests().equal(interrupted)) throw;
            if (!IsTrue(module.attr("_retry_on_exception")(error.value()))) throw;
            if (attempt == kMaxAttempts) throw;
          }
          module.attr("_sleep")(WaitSeconds(attempt));
        }
      },
      py::arg("method"), py::arg("url"), py::arg("data") = py::none(),
      py::arg("headers") = py::none(),
      "Sends one request (method \"get\" or \"put\"), retried up to 10 times while "
      "_retry_on_exception accepts the error, waiting 2, 4, 8 and then 10 s.");

  m.def(
      "get",
      [module, logger](const py::object& path, const py::object& start, const py::object& end) {
        py::object headers = py::none();
        const bool ranged = (!start.is_none() && !Compare(start, py::int_(0), Py_EQ)) ||
                            (!end.is_none() && !Compare(end, py::int_(0), Py_EQ));
        if (ranged) {
          if (AssertionsEnabled()) {
            BareAssert(Compare(end, start, Py_GT) && Compare(start, py::int_(0), Py_GE));
          }
          py::dict range;
          range["Range"] = py::str("bytes={}-{}").format(start, end);
          headers = range;
        }
        logger.Debug("GETing data from %s, headers: %s", path, headers);
        return module.attr("_make_request")("get", path, py::arg("headers") = headers);
      },
      py::arg("path"), py::arg("start") = py::none(), py::arg("end") = py::none(),
      "Fetches the object at the URL `path`, whole or the bytes `start` to `end` inclusive.");

  m.def(
      "put",
      [module, logger](const py::object& path, const py::object& data) {
        logger.object().attr("debug")(py::str("PUTing data to {}").format(path));
        return module.attr("_make_request")("put", path, py::arg("data") = data);
      },
      py::arg("path"), py::arg("data") = py::none(),
      "Stores `data` (bytes; an empty body when None) at the URL `path`.");
}
