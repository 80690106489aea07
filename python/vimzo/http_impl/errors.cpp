/*
 * Builds the module's exception hierarchy and maps the core client's error kinds onto it.
 * RegisterErrors creates each class as a host type that reports vimzo.http as its module. All of
 * them sit under RequestException, which derives from OSError and carries response and request
 * attributes. RaiseHttpError looks a class up on the module by name, so RegisterErrors must have
 * run on that module first. It then sets the Python error and throws, so pybind11 passes the error
 * on.
 */
#include "python/support/errors.h"

#include "python/support/host_class.h"
#include "python/vimzo/http_impl/http.h"

namespace vimzo::python::http {

namespace {

constexpr char kModule[] = "vimzo.http";

// Calls type(name, bases, namespace) just as a class statement would, so the host applies its
// usual metaclass and MRO rules to the new class.
py::object MakeError(py::module_& m, const char* name, py::tuple bases, const char* doc) {
  py::dict namespace_;
  namespace_["__module__"] = kModule;
  namespace_["__doc__"] = doc;
  py::object type = HostType(&PyType_Type)(name, bases, namespace_);
  m.attr(name) = type;
  return type;
}

}  // namespace

void RegisterErrors(py::module_& m) {
  py::object base =
      MakeError(m, "RequestException",
                py::make_tuple(HostType(reinterpret_cast<PyTypeObject*>(PyExc_OSError))),
                "A request could not be completed.");
  // (*args, response=None, request=None); the request defaults to the
  // response's own when it has one.
  base.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
        // Unknown keywords are refused with TypeError before OSError.__init__ runs, as a Python
        // signature would refuse them.
        py::object response = py::none(), request = py::none();
        if (kwargs.contains("response")) response = kwargs["response"];
        if (kwargs.contains("request")) request = kwargs["request"];
        for (const auto& item : kwargs) {
          std::string key = py::str(item.first);
          if (key != "response" && key != "request") {
            Raise(PyExc_TypeError, "unexpected keyword argument '" + key + "'");
          }
        }
        // Positional arguments go to OSError unchanged, so a two-argument call fills errno and
        // strerror by OSError's own rules.
        HostType(reinterpret_cast<PyTypeObject*>(PyExc_OSError)).attr("__init__")(self, *args);
        // An explicit request wins. Otherwise getattr takes it from the response, and a response
        // without .request leaves it None.
        if (request.is_none() && !response.is_none()) {
          request = py::getattr(response, "request", py::none());
        }
        self.attr("response") = response;
        self.attr("request") = request;
      },
      py::name("_init"), py::is_method(base));

  // ConnectionError is the base of the length, TLS and connect-timeout errors, so catching it
  // covers them too.
  py::object connection = MakeError(m, "ConnectionError", py::make_tuple(base),
                                    "The connection failed or was dropped, or the answer was "
                                    "cut off or malformed.");
  MakeError(m, "InvalidContentLength", py::make_tuple(connection),
            "The answer's Content-Length is not a decimal number.");
  py::object timeout = MakeError(m, "Timeout", py::make_tuple(base), "The request took too long.");
  // With two bases, ConnectTimeout is caught both by except ConnectionError and by except Timeout,
  // while ReadTimeout is only a Timeout.
  MakeError(m, "ConnectTimeout", py::make_tuple(connection, timeout),
            "No connection within the connect time-out.");
  MakeError(m, "ReadTimeout", py::make_tuple(timeout),
            "No answer within the read time-out, or less than 1 KiB a second over one.");
  MakeError(m, "SSLError", py::make_tuple(connection),
            "The TLS handshake failed or the certificate was not verified.");
  MakeError(m, "HTTPError", py::make_tuple(base), "The response has a failing status.");
  // Also a ValueError, so code that catches ValueError for bad input sees a malformed URL too.
  MakeError(m, "InvalidURL",
            py::make_tuple(base, HostType(reinterpret_cast<PyTypeObject*>(PyExc_ValueError))),
            "The URL is malformed or its scheme is not http or https.");
  MakeError(m, "TooManyRedirects", py::make_tuple(base), "More redirects than allowed.");
  MakeError(m, "ResponseTooLarge", py::make_tuple(base),
            "The response body is longer than the session's body_limit.");
}

void RaiseHttpError(const py::module_& m, const vimzo::http::HttpError& error) {
  using vimzo::http::ErrorKind;
  // Kinds without a class of their own, kStopped and kOther, keep the base RequestException.
  const char* name = "RequestException";
  switch (error.kind()) {
    case ErrorKind::kConnection:
      name = "ConnectionError";
      break;
    case ErrorKind::kInvalidLength:
      name = "InvalidContentLength";
      break;
    case ErrorKind::kConnectTimeout:
      name = "ConnectTimeout";
      break;
    case ErrorKind::kReadTimeout:
      name = "ReadTimeout";
      break;
    case ErrorKind::kSsl:
      name = "SSLError";
      break;
    case ErrorKind::kInvalidUrl:
      name = "InvalidURL";
      break;
    case ErrorKind::kTooManyRedirects:
      name = "TooManyRedirects";
      break;
    case ErrorKind::kBodyTooLarge:
      name = "ResponseTooLarge";
      break;
    case ErrorKind::kStopped:
    case ErrorKind::kOther:
      break;
  }
  // Built from the message alone, so the instance's response and request stay None.
  py::object instance = m.attr(name)(error.what());
  // Setting the error with the instance's own type keeps the subclass, and error_already_set hands
  // that pending error to pybind11 as it is.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw py::error_already_set();
}

}  // namespace vimzo::python::http
