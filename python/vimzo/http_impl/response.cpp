// Response: a plain object whose members the session fills in (and that
// tests and stand-ins may build themselves).
#include <string>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/json.h"
#include "python/vimzo/http_impl/http.h"

namespace vimzo::python::http {

namespace {

// `status_code op bound` by the host's comparison, so that any integer (or
// number) works; None counts as 0 and anything else is a TypeError.
bool StatusIs(const py::object& self, int op, long bound) {
  py::object status = self.attr("status_code");
  // A fresh Response with no status therefore counts as ok, and raise_for_status does nothing for
  // it.
  if (status.is_none()) status = py::int_(0);
  // str and bytes are refused outright. Any other value must support the number protocol, so int,
  // float and bool pass.
  if (PyUnicode_Check(status.ptr()) || PyBytes_Check(status.ptr()) ||
      !PyNumber_Check(status.ptr())) {
    Raise(PyExc_TypeError,
          std::string("status_code must be an int or None, not ") + Py_TYPE(status.ptr())->tp_name);
  }
  // The host comparison lets large ints or floats such as 404.0 compare exactly as Python would
  // compare them.
  const int result = PyObject_RichCompareBool(status.ptr(), py::int_(bound).ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace

void RegisterResponse(py::module_& m) {
  py::object cls = MakeHostClass("Response", HostType(&PyBaseObject_Type), "vimzo.http",
                                 "The answer to one request.");
  // CaseInsensitiveDict must already be on the module, so RegisterHeaders has to run before
  // RegisterResponse.
  py::object headers_type = m.attr("CaseInsensitiveDict");
  py::object property = HostType(&PyProperty_Type);

  cls.attr("__init__") = py::cpp_function(
      [headers_type](const py::object& self) {
        self.attr("status_code") = py::none();
        // Each instance gets its own empty headers mapping, not a shared default.
        self.attr("headers") = headers_type();
        self.attr("content") = py::bytes();
        self.attr("url") = py::none();
        self.attr("reason") = py::none();
        self.attr("request") = py::none();
      },
      py::name("_init"), py::is_method(cls));

  cls.attr("text") =
      property(py::cpp_function(
                   [](const py::object& self) {
                     py::object content = self.attr("content");
                     // Decoding with 'replace' cannot fail: each invalid byte becomes U+FFFD.
                     return content.attr("decode")("utf-8", "replace");
                   },
                   py::name("text")),
               py::none(), py::none(), "The body as text, UTF-8 with replacement characters.");

  // A property, so it follows status_code as it is now: 302 gives True and 404 gives False.
  cls.attr("ok") =
      property(py::cpp_function([](const py::object& self) { return StatusIs(self, Py_LT, 400); },
                                py::name("ok")),
               py::none(), py::none(), "Whether the status is below 400.");

  cls.attr("json") = py::cpp_function(
      [](const py::object& self) -> py::object {
        py::object content = self.attr("content");
        try {
          return LoadJson(content);
        } catch (py::error_already_set& error) {
          // Only ValueError is rewrapped; any other error passes through as it is.
          if (!error.matches(PyExc_ValueError)) throw;
          std::string detail = py::str(error.value());
          // raise_from chains the original error as the cause, so its detail stays reachable, and
          // the throw propagates the new error.
          py::raise_from(error, PyExc_ValueError,
                         ("Response body is not valid JSON: " + detail).c_str());
          throw py::error_already_set();
        }
      },
      py::name("json"), py::is_method(cls), "The body read as JSON; ValueError when it is not.");

  py::handle module = m;
  cls.attr("raise_for_status") = py::cpp_function(
      [module](const py::object& self) {
        const char* kind = nullptr;
        // The two ranges do not overlap, so at most one kind is set. A status such as 399 or 600
        // leaves kind null, and the call returns.
        if (StatusIs(self, Py_GE, 400) && StatusIs(self, Py_LT, 500)) kind = "Client Error";
        if (StatusIs(self, Py_GE, 500) && StatusIs(self, Py_LT, 600)) kind = "Server Error";
        if (kind == nullptr) return;
        py::object message =
            py::str("{} {}: {} for url: {}")
                .format(self.attr("status_code"), kind, self.attr("reason"), self.attr("url"));
        // Passing response=self lets the error's request default to this response's request.
        py::object error = module.attr("HTTPError")(message, py::arg("response") = self);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
      },
      py::name("raise_for_status"), py::is_method(cls),
      "Raises HTTPError for a 4xx or 5xx status.");

  // Truthiness follows ok, so `if response:` is false for a 4xx or 5xx answer.
  cls.attr("__bool__") =
      py::cpp_function([](const py::object& self) { return IsTrue(self.attr("ok")); },
                       py::name("__bool__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& self) {
        return py::str("<Response [{}]>").format(self.attr("status_code"));
      },
      py::name("__repr__"), py::is_method(cls));
  m.attr("Response") = cls;
}

}  // namespace vimzo::python::http
