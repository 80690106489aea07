// SEAL: one container's key blob sealed for one recipient by the integrated
// encryption scheme (vimzo.crypto.ies), and its base64 form, in which sealed
// keys leave the library.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/bytes.h"
#include "lib/codec/base64.h"
#include "lib/error.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

constexpr int kVersion = 1;

// base64.b64decode(value): ASCII text or a bytes-like object, read by the host
// decoder's rules (lib/codec/base64.h), with its errors: a ValueError for
// text outside ASCII, binascii.Error (a ValueError) for bad padding.
py::bytes DecodeBase64(const py::handle& value, const py::handle& binascii_error) {
  Bytes decoded;
  try {
    if (PyUnicode_Check(value.ptr())) {
      if (PyUnicode_READY(value.ptr()) != 0) throw py::error_already_set();
      if (!PyUnicode_IS_ASCII(value.ptr())) {
        Raise(PyExc_ValueError, "string argument should contain only ASCII characters");
      }
      const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value.ptr()));
      decoded = codec::Base64Decode(
          std::string_view(text, static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()))));
    } else if (PyObject_CheckBuffer(value.ptr())) {
      // A copy in buffer order, so that a strided or multi-dimensional view
      // reads as memoryview(value).tobytes() would; seal texts are short.
      py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromObject(value.ptr()));
      if (!bytes) throw py::error_already_set();
      const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
      decoded = codec::Base64Decode(std::string_view(PyBytes_AS_STRING(bytes.ptr()), size));
    } else {
      const std::string name = py::str(py::type::handle_of(value).attr("__name__"));
      Raise(PyExc_TypeError,
            "argument should be a bytes-like object or ASCII string, not '" + name + "'");
    }
  } catch (const InvalidInput& error) {
    Raise(binascii_error, error.what());
  }
  return ToPyBytes(decoded);
}

// The standard base64 of a bytes-like object, as ASCII bytes.
py::bytes EncodeBase64(const py::handle& value) {
  BytesView bytes(value, "raw");
  BytesBuilder out(codec::Base64EncodedSize(bytes.size()));
  MutableByteView target = out.view();
  codec::Base64EncodeInto(bytes.view(), {reinterpret_cast<char*>(target.data()), target.size()});
  return out.Release();
}

// The byte-string literal of `raw` (b'...' with \t, \n, \r, \\ and \xhh
// escapes), as the host writes one for a bytes object.
py::str Literal(const py::handle& raw) {
  if (PyBytes_CheckExact(raw.ptr())) return py::repr(raw);
  BytesView bytes(raw, "raw");
  return py::repr(ToPyBytes(bytes.view()));
}

void RegisterSeal(py::module_& m) {
  py::object container_keys_type =
      py::module_::import("vimzo.crypto.container").attr("ContainerKeys");
  py::object key_type = py::module_::import("vimzo.crypto.keys").attr("KeyType");
  py::module_ ies = py::module_::import("vimzo.crypto.ies");
  py::object ies_struct = ies.attr("IESStruct");
  py::object binascii_error = py::module_::import("binascii").attr("Error");

  py::object seal = MakeHostClass(
      "SEAL", HostType(&PyBaseObject_Type), "vimzo.crypto.seal",
      "One container's keys sealed for one recipient: read from base64 text (`seal_data`) or "
      "built from `container_id`, `container_keys`, `sender_keys` and `recip_keys`.");

  // Builds through attribute lookup, so that a subclass's _create_seal is used.
  seal.attr("__init__") = py::cpp_function(
      [ies_struct, binascii_error](const py::object& self, const py::object& seal_data,
                                   const py::kwargs& kwargs) {
        if (!IsTrue(seal_data)) {
          self.attr("_create_seal")(**kwargs);
          return;
        }
        py::bytes raw = DecodeBase64(seal_data, binascii_error);
        py::object parsed = ies_struct.attr("parse")(raw);
        self.attr("raw") = raw;
        self.attr("struct") = parsed;
      },
      // Not "__init__": pybind11 would take a function of that name for a
      // constructor of one of its own classes.
      py::name("_init"), py::is_method(seal), py::arg("seal_data") = py::none());

  seal.attr("_create_seal") = py::cpp_function(
      [ies, key_type, ies_struct](const py::object& self, const py::object& container_id,
                                  const py::object& container_keys, const py::object& sender_keys,
                                  const py::object& recip_keys) {
        py::object recip_key = recip_keys.attr("get_first_valid")(key_type.attr("DERIVATION"));
        py::object sender_key = sender_keys.attr("get_first_valid")(key_type.attr("AUTH"));
        // Both ids are read before anything is set, so that a ring without
        // an active key leaves the seal as it was.
        py::object sender_user_id = sender_key.attr("user_id");
        py::object recipient_user_id = recip_key.attr("user_id");
        SecretBytesObject blob(
            py::reinterpret_steal<py::object>(PyObject_Bytes(container_keys.ptr())));
        if (!blob.get()) throw py::error_already_set();
        py::object raw = ies.attr("encrypt")(
            py::arg("data") = blob.get(), py::arg("sender_keys") = sender_keys,
            py::arg("recip_keys") = recip_keys, py::arg("obj_id") = container_id);
        py::object parsed = ies_struct.attr("parse")(raw);
        self.attr("sender_user_id") = sender_user_id;
        self.attr("recipient_user_id") = recipient_user_id;
        self.attr("raw") = raw;
        self.attr("struct") = parsed;
      },
      py::name("_create_seal"), py::is_method(seal), py::arg("container_id"),
      py::arg("container_keys"), py::arg("sender_keys"), py::arg("recip_keys"),
      "Seals the key blob of `container_keys` into this seal, for the first active derivation "
      "key of `recip_keys`, signed by the first active signing key of `sender_keys`.");

  seal.attr("to_bytes") =
      py::cpp_function([](const py::object& self) -> py::object { return self.attr("raw"); },
                       py::name("to_bytes"), py::is_method(seal), "The sealed message's bytes.");

  seal.attr("__repr__") =
      py::cpp_function([](const py::object& self) { return Literal(self.attr("raw")); },
                       py::name("__repr__"), py::is_method(seal));

  // Equal to a seal of this class (or a subclass) with the same bytes; never
  // an error for other objects.
  seal.attr("__eq__") = py::cpp_function(
      [](const py::object& self, const py::object& other) {
        if (!py::isinstance(other, py::type::of(self))) return false;
        py::object mine = py::getattr(self, "raw", py::none());
        py::object theirs = py::getattr(other, "raw", py::none());
        if (mine.is_none() || theirs.is_none()) return false;
        return mine.equal(theirs);
      },
      py::name("__eq__"), py::is_method(seal), py::arg("other"));
  DefineNotEqual(seal);
  // As for any class that defines equality: unhashable.
  seal.attr("__hash__") = py::none();

  seal.attr("b64") = HostType(&PyProperty_Type)(
      py::cpp_function([](const py::object& self) { return EncodeBase64(self.attr("raw")); },
                       py::name("b64")),
      py::none(), py::none(), "The standard base64 of the sealed message, as ASCII bytes.");

  seal.attr("get_container_keys") = py::cpp_function(
      [ies, container_keys_type](const py::object& self, const py::object& recip_keys,
                                 const py::object& sender_keys) {
        SecretBytesObject blob(ies.attr("decrypt")(self.attr("raw"), recip_keys,
                                                   py::arg("sender_keys") = sender_keys));
        py::object keys = container_keys_type.attr("from_bytes")(blob.get());
        if (AssertionsEnabled()) {
          BareAssert(py::object(keys.attr("cipher_index")).equal(py::int_(0)));
          BareAssert(py::object(keys.attr("mac_index")).equal(py::int_(0)));
        }
        return keys;
      },
      py::name("get_container_keys"), py::is_method(seal), py::arg("recip_keys"),
      py::arg("sender_keys") = py::none(),
      "Checks the sender's signature (with `sender_keys` when given, else with the key the "
      "message carries), opens the key blob with `recip_keys` and returns a new ContainerKeys.");

  m.attr("SEAL") = seal;
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(seal, m) {
  using namespace vimzo::python;
  m.doc() = "Container keys sealed for one recipient: SEAL.";
  m.attr("VERSION") = kVersion;
  RegisterSeal(m);
}
