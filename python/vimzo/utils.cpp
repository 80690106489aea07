// Utilities the deliverables bind at load: the UUID type of the system's ids,
// the IV padding of `aes.create_iv`, and the default credential validators.
#include <pybind11/pybind11.h>

#include <string>

#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

// Credential rules, in code points; docs/crypto.md states them for users.
constexpr Py_ssize_t kPasswordMin = 8;
constexpr Py_ssize_t kPassphraseMin = 12;
constexpr Py_ssize_t kSecretMax = 1024;
constexpr Py_ssize_t kReminderMax = 256;

// True for text whose length lies in [min, max], that is not all white space
// and that has a UTF-8 form: the key file stores secrets and reminders as
// UTF-8, where a lone surrogate would fail only after the keys were made.
bool IsTextWithin(const py::handle& value, Py_ssize_t min, Py_ssize_t max) {
  PyObject* text = value.ptr();
  if (!PyUnicode_Check(text) || PyUnicode_READY(text) != 0) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length < min || length > max) return false;
  if (PyUnicode_AsUTF8AndSize(text, nullptr) == nullptr) {
    PyErr_Clear();
    return false;
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
  }
  return false;
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(utils, m) {
  using namespace vimzo::python;
  m.doc() = "Ids, IV padding and the default credential validators.";

  // UUID: the host's uuid.UUID, also constructible from another UUID.
  py::object stdlib_uuid = py::module_::import("uuid").attr("UUID");
  py::dict namespace_;
  namespace_["__slots__"] = py::tuple();
  py::object uuid_type =
      MakeHostClass("UUID", stdlib_uuid, "vimzo.utils",
                    "A uuid.UUID made from its text, from another UUID, or from 16 bytes in "
                    "bytes_le order (the ids' binary form in the system's records).",
                    namespace_);
  py::cpp_function init(
      [stdlib_uuid](py::object self, py::object hex, py::args args, py::kwargs kwargs) {
        if (py::isinstance(hex, stdlib_uuid)) {
          hex = py::str(hex);
        } else if (!hex.is_none() && !PyUnicode_Check(hex.ptr())) {
          // uuid.UUID would fail on it with an AttributeError from deep inside.
          Raise(PyExc_TypeError,
                "UUID text must be str, not " + std::string(Py_TYPE(hex.ptr())->tp_name));
        }
        py::tuple forwarded(args.size() + 2);
        forwarded[0] = self;
        forwarded[1] = hex;
        for (std::size_t i = 0; i < args.size(); ++i) forwarded[i + 2] = args[i];
        stdlib_uuid.attr("__init__")(*forwarded, **kwargs);
      },
      py::name("_init"), py::arg("self"), py::arg("hex") = py::none());
  // A plain built-in function does not bind to instances; wrap it so it does.
  uuid_type.attr("__init__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
  m.attr("UUID") = uuid_type;

  m.def(
      "pad",
      [](const py::handle& nonce, const py::handle& length_value) {
        // The nonce leads and zero bytes follow, so in counter mode the low
        // half counts blocks from zero.
        BytesView view(nonce, "nonce");
        Py_ssize_t signed_length = PyNumber_AsSsize_t(length_value.ptr(), PyExc_OverflowError);
        if (signed_length == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (signed_length < 0) Raise(PyExc_ValueError, "length must be non-negative");
        std::size_t length = static_cast<std::size_t>(signed_length);
        if (view.size() > length) {
          Raise(PyExc_ValueError, "nonce is longer than the padded length");
        }
        BytesBuilder out(length);
        std::uint8_t* data = out.data();
        std::copy(view.view().begin(), view.view().end(), data);
        std::fill(data + view.size(), data + length, 0);
        return out.Release();
      },
      py::arg("nonce"), py::arg("length") = 16, "The nonce followed by zero bytes up to `length`.");

  m.def(
      "is_password_valid",
      [](const py::handle& password) { return IsTextWithin(password, kPasswordMin, kSecretMax); },
      py::arg("password"),
      "Text of 8 to 1024 characters, not only white space, with a UTF-8 form.");
  m.def(
      "is_passphrase_valid",
      [](const py::handle& passphrase) {
        return IsTextWithin(passphrase, kPassphraseMin, kSecretMax);
      },
      py::arg("passphrase"),
      "Text of 12 to 1024 characters, not only white space, with a UTF-8 form.");
  m.def(
      "is_reminder_valid",
      [](const py::handle& reminder) { return IsTextWithin(reminder, 1, kReminderMax); },
      py::arg("reminder"), "Text of 1 to 256 characters, not only white space, with a UTF-8 form.");
}
