// The server client: REST calls to paths under the configured server URL,
// sent through the server session, and the retry rules of object transfers.
#include <string>

#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/module.h"

namespace py = pybind11;
using vimzo::python::HostType;
using vimzo::python::Raise;
using vimzo::python::TextOrBytes;

namespace {

// Set as each error class's `__module__`, so the classes made below report this module's dotted
// name rather than a built-in one.
constexpr char kModule[] = "vimzo.providers.server.client";
// Used until `configure` is called.
constexpr char kDefaultServerUrl[] = "http://127.0.0.1:8750/";

// `base` and `path` with exactly one "/" between them.
std::string Join(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base + "/" + std::string(path);
}

// Builds the class with a call to the host's `type(name, (base,), namespace)` and binds it on the
// module under the same name.
py::object MakeError(py::module_& m, const char* name, const py::handle& base, const char* doc) {
  py::dict namespace_;
  namespace_["__module__"] = kModule;
  namespace_["__doc__"] = doc;
  py::object type = HostType(&PyType_Type)(name, py::make_tuple(base), namespace_);
  m.attr(name) = type;
  return type;
}

}  // namespace

VIMZO_MODULE(client, m) {
  m.doc() = "REST calls to the server application and the retry rules of object transfers.";
  py::module_ http = py::module_::import("vimzo.http");

  // The URL lives in the module's namespace, so it is the host's str.
  m.attr("_server_url") = py::str(kDefaultServerUrl);
  m.def(
      "configure",
      [m](const py::object& server_url) {
        // The str check comes before `len`, so bytes are refused even when empty.
        if (!PyUnicode_Check(server_url.ptr())) Raise(PyExc_TypeError, "server_url must be str");
        if (py::len(server_url) == 0) Raise(PyExc_ValueError, "server_url must not be empty");
        // Lone surrogates are refused now rather than at every later call.
        TextOrBytes(server_url, "server_url");
        // Stored only after every check has passed, so a refused URL leaves the previous one in
        // place.
        py::module_(m).attr("_server_url") = server_url;
      },
      py::arg("server_url"), "Keeps the server URL that later calls are joined to.");
  m.def(
      "server_url", [m]() -> py::object { return py::module_(m).attr("_server_url"); },
      "The configured server URL.");

  for (const char* verb : {"get", "post", "put", "delete"}) {
    std::string method = verb;
    // Shifts each lowercase ASCII letter to upper case, so "get" becomes "GET".
    for (char& c : method) c = static_cast<char>(c - 'a' + 'A');
    // Each verb's function captures its own copy of `method`.
    m.def(
        verb,
        [m, method](const py::object& path, const py::kwargs& kwargs) {
          if (!PyUnicode_Check(path.ptr())) Raise(PyExc_TypeError, "path must be str");
          // Read at every call, so a later `configure` also changes calls through functions made
          // before it.
          std::string base = TextOrBytes(py::module_(m).attr("_server_url"), "server_url");
          std::string url = Join(base, TextOrBytes(path, "path"));
          // Looked up at every call: the session module may be replaced.
          py::object session =
              py::module_::import("vimzo.providers.server.session").attr("session");
          // Extra keyword arguments pass through to the session unchanged, and its response is
          // returned as it is.
          return session.attr("request")(method, url, **kwargs);
        },
        py::arg("path"));
  }

  // The base class for retryable statuses. Each status class below derives from it, so one
  // isinstance check covers all of them.
  py::object transient = MakeError(m, "TransientServerError", http.attr("HTTPError"),
                                   "A status that means the server may answer if asked again.");
  py::dict table;
  const struct {
    int status;
    const char* name;
    const char* doc;
  } kStatuses[] = {
      {429, "TooManyRequests", "429: the server asks for fewer requests."},
      {500, "InternalServerError", "500: the server failed."},
      {502, "BadGateway", "502: a gateway got no good answer upstream."},
      {503, "ServiceUnavailable", "503: the server is not serving for now."},
      {504, "GatewayTimeout", "504: a gateway timed out upstream."},
  };
  for (const auto& entry : kStatuses) {
    // Keyed by int status, so a lookup of 503 gives ServiceUnavailable.
    table[py::int_(entry.status)] = MakeError(m, entry.name, transient, entry.doc);
  }
  m.attr("_retry_exceptions") = table;

  // Looked up once at load. Replacing these on `vimzo.http` later does not change the check below.
  py::object connection_error = http.attr("ConnectionError");
  py::object timeout = http.attr("Timeout");
  m.def(
      "_retry_on_exception",
      [connection_error, timeout, transient](const py::object& error) {
        // Uses isinstance, so subclasses of these types also count as retryable.
        return py::isinstance(error, connection_error) || py::isinstance(error, timeout) ||
               py::isinstance(error, transient);
      },
      py::arg("error"),
      "Whether an object transfer that failed with `error` is worth another attempt.");
}
