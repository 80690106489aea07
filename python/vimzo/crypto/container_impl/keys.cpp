/*
 * Builds the Python ContainerKeys type, which holds a cipher key and a MAC key, each paired with
 * an algorithm index, as a ContainerKeys state behind a pybind11 class. Constructor arguments,
 * blobs read by from_bytes and rebuilt copies all pass through Make. Make checks the indexes and
 * fills any absent key with random bytes. NewContainerKeys uses a single-draw shortcut while the
 * host's random source is the one bound at setup. Blob writes the state in the ContainerKeysStruct
 * layout for bytes(keys) and the container property. RegisterContainerKeys must run before
 * NewContainerKeys or CopyContainerKeys, since both read the class it stores in bound.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "lib/crypto/hmac_sha384.h"
#include "lib/crypto/random.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/instances.h"
#include "python/vimzo/crypto/container_impl/container.h"

namespace vimzo::python::container {
namespace {

// An index as the key blob can hold it; empty values mean the default 0.
std::uint64_t IndexOf(const py::object& value, const char* name) {
  // Every falsy value (None, 0, False) maps to 0, so an explicit 0 and an omitted index give the
  // same result.
  if (!IsTrue(value)) return 0;
  // PyLong_Check also admits bool and int subclasses, so True gives index 1; floats and strings
  // are rejected rather than truncated.
  if (!PyLong_Check(value.ptr())) {
    Raise(PyExc_TypeError,
          std::string(name) + " must be int, not " + Py_TYPE(value.ptr())->tp_name);
  }
  // -1 is also a real result, since 2**64-1 converts to it, so the error indicator decides. -1
  // with no pending error is returned as 2**64-1, while -5 or 2**64 set OverflowError, which is
  // cleared and replaced by the ValueError below.
  unsigned long long index = PyLong_AsUnsignedLongLong(value.ptr());
  if (index == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    Raise(PyExc_ValueError, std::string(name) + " must be in 0..2**64-1");
  }
  return index;
}

// A given key as bytes (the same object when it is bytes), or `size` fresh
// random bytes when none is given.
py::bytes KeyOf(const Bound& bound, const py::object& given, const char* name,
                const py::object& size) {
  // Any falsy key, including an empty b"", counts as absent and is replaced by `size` random
  // bytes.
  if (!IsTrue(given)) return Random(bound, size);
  // Only exact bytes are shared. Bytes subclasses, bytearray and other buffers go through
  // BytesView and are copied into a new bytes object, so later changes to a mutable source do not
  // reach the keys.
  if (PyBytes_CheckExact(given.ptr())) return py::reinterpret_borrow<py::bytes>(given);
  BytesView view(given, name);
  return ToPyBytes(view.view());
}

ContainerKeys Make(const Bound& bound, const py::object& cipher_index, const py::object& mac_index,
                   const py::object& cipher_key, const py::object& mac_key) {
  ContainerKeys keys;
  // Indexes are checked before any key is drawn, so a bad index raises without drawing random
  // bytes.
  keys.cipher_index = IndexOf(cipher_index, "cipher_index");
  keys.mac_index = IndexOf(mac_index, "mac_index");
  // The cipher key is drawn before the MAC key.
  keys.cipher_key = KeyOf(bound, cipher_key, "cipher_key", py::int_(kCipherKeyLength));
  // The MAC key length is read from the bound hmac module on each call rather than fixed here.
  keys.mac_key = KeyOf(bound, mac_key, "mac_key", bound.hmac.attr("HMAC_KEY_LENGTH"));
  return keys;
}

// Borrows the bytes object's buffer without copying; the view is valid only while `bytes` stays
// alive.
ByteView View(const py::bytes& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// The key blob: ContainerKeysStruct written from the keys.
py::bytes Blob(const ContainerKeys& keys) {
  record::Record blob(formats::kContainerKeysStruct);
  blob.SetUint64("version", kKeyBlobVersion)
      .SetUint64("cipher_index", keys.cipher_index)
      .SetBytes("cipher_key", View(keys.cipher_key))
      .SetUint64("mac_index", keys.mac_index)
      .SetBytes("mac_key", View(keys.mac_key));
  // The size is computed first so the builder allocates once and BuildInto writes the record
  // straight into the final bytes object.
  BytesBuilder out(record::BuildSize(blob));
  record::BuildInto(blob, out.view());
  return out.Release();
}

bool Equal(const ContainerKeys& a, const ContainerKeys& b) {
  // Lengths are public; the key bytes are compared in constant time.
  return a.cipher_index == b.cipher_index && a.mac_index == b.mac_index &&
         crypto::ConstantTimeEquals(View(a.cipher_key), View(b.cipher_key)) &&
         crypto::ConstantTimeEquals(View(a.mac_key), View(b.mac_key));
}

}  // namespace

py::object NewContainerKeys(const Bound& bound) {
  py::object mac_size = bound.hmac.attr("HMAC_KEY_LENGTH");
  // Anything but an exact int, or a value PyLong_AsSsize_t cannot hold (it returns -1 with
  // OverflowError set), gives a negative length and leads to the slow path.
  const Py_ssize_t mac_length =
      PyLong_CheckExact(mac_size.ptr()) ? PyLong_AsSsize_t(mac_size.ptr()) : -1;
  // The shortcut is taken only when crypto.random is still the object bound at setup; otherwise
  // Make draws each key through Random. PyErr_Clear drops any overflow left by the length
  // conversion.
  if (mac_length < 0 || !py::object(bound.crypto.attr("random")).is(bound.random)) {
    PyErr_Clear();
    return NewInstance(bound.container_keys_class,
                       Make(bound, py::int_(0), py::int_(0), py::none(), py::none()));
  }
  // Both keys from one draw, the cipher key first, as two draws would give.
  SecretBytes drawn(kCipherKeyLength + static_cast<std::size_t>(mac_length));
  crypto::FillRandom(drawn.mutable_view());
  ContainerKeys keys;
  // Example: with a 32-byte cipher key and a 48-byte MAC key, one 80-byte draw gives bytes 0..31
  // to cipher_key and bytes 32..79 to mac_key.
  keys.cipher_key = ToPyBytes(drawn.view().first(kCipherKeyLength));
  keys.mac_key = ToPyBytes(drawn.view().subspan(kCipherKeyLength));
  return NewInstance(bound.container_keys_class, std::move(keys));
}

py::object CopyContainerKeys(const Bound& bound, const py::object& keys) {
  // Subclasses and foreign objects are rebuilt through the class constructor from their
  // attributes, so Make checks every value again.
  if (!keys.get_type().is(bound.container_keys_class)) {
    return bound.container_keys_class(py::arg("cipher_index") = keys.attr("cipher_index"),
                                      py::arg("mac_index") = keys.attr("mac_index"),
                                      py::arg("cipher_key") = keys.attr("cipher_key"),
                                      py::arg("mac_key") = keys.attr("mac_key"));
  }
  // Copying the state copies the py::bytes handles, so the new instance shares the same immutable
  // key objects.
  ContainerKeys copy = StateOf<ContainerKeys>(keys);
  // Empty keys would be drawn afresh by the constructor.
  if (PyBytes_GET_SIZE(copy.cipher_key.ptr()) == 0 || PyBytes_GET_SIZE(copy.mac_key.ptr()) == 0) {
    return bound.container_keys_class(
        py::arg("cipher_index") = copy.cipher_index, py::arg("mac_index") = copy.mac_index,
        py::arg("cipher_key") = copy.cipher_key, py::arg("mac_key") = copy.mac_key);
  }
  return NewInstance(bound.container_keys_class, std::move(copy));
}

void RegisterContainerKeys(py::module_& m, const BoundPtr& bound) {
  py::class_<ContainerKeys> cls(
      m, "ContainerKeys",
      "The AES-256 key and the HMAC-SHA384 key of one container, with the indexes of their "
      "algorithms; bytes(keys) is the key blob.");
  cls.def(py::init<>())
      .def_property_readonly("cipher_index",
                             [](const ContainerKeys& keys) { return keys.cipher_index; })
      .def_property_readonly("mac_index", [](const ContainerKeys& keys) { return keys.mac_index; })
      .def_property_readonly("cipher_key",
                             [](const ContainerKeys& keys) { return keys.cipher_key; })
      .def_property_readonly("mac_key", [](const ContainerKeys& keys) { return keys.mac_key; })
      .def_property_readonly(
          "container",
          [bound](const ContainerKeys& keys) {
            // Built afresh from the current keys on each access, by parsing the blob with the
            // bound keys_struct.
            return bound->keys_struct.attr("parse")(Blob(keys));
          },
          "The keys as a record of the key blob's fields.")
      .def("__bytes__", &Blob, "The key blob (ContainerKeysStruct): 200 bytes for fresh keys.")
      .def_static(
          "from_bytes",
          [bound](const py::handle& data) {
            BytesView input(data, "data");
            const record::Record blob =
                record::Parse(formats::kContainerKeysStruct, input.view()).record;
            // Empty key fields count as absent: the constructor draws fresh keys.
            return Make(*bound, py::int_(blob.GetUint64("cipher_index")),
                        py::int_(blob.GetUint64("mac_index")),
                        ToPyBytes(blob.GetBytes("cipher_key")),
                        ToPyBytes(blob.GetBytes("mac_key")));
          },
          py::arg("data"), "New keys read from a key blob; trailing bytes are ignored.")
      .def("__eq__",
           [](const ContainerKeys& self, const py::handle& other) {
             // A non-ContainerKeys operand compares unequal instead of returning NotImplemented,
             // so the other operand's __eq__ is never consulted.
             if (!py::isinstance<ContainerKeys>(other)) return false;
             return Equal(self, other.cast<const ContainerKeys&>());
           })
      .def("__ne__", [](const ContainerKeys& self, const py::handle& other) {
        if (!py::isinstance<ContainerKeys>(other)) return true;
        return !Equal(self, other.cast<const ContainerKeys&>());
      });
  // Instances are unhashable, since equality depends on contents that a further __init__ call can
  // replace.
  cls.attr("__hash__") = py::none();
  BuildStateInNew(cls);
  // The replacement __init__ takes keyword defaults and overwrites the whole state via Make, so
  // calling it again re-keys an existing instance.
  cls.attr("__init__") = py::cpp_function(
      [bound](const py::object& self, const py::object& cipher_index, const py::object& mac_index,
              const py::object& cipher_key, const py::object& mac_key) {
        // An unbound __init__ can be handed any object, so the type is checked before the cast.
        if (!py::isinstance<ContainerKeys>(self)) {
          Raise(PyExc_TypeError,
                std::string("expected ContainerKeys, not ") + Py_TYPE(self.ptr())->tp_name);
        }
        self.cast<ContainerKeys&>() = Make(*bound, cipher_index, mac_index, cipher_key, mac_key);
      },
      py::name("_init"), py::is_method(cls), py::arg("cipher_index") = 0, py::arg("mac_index") = 0,
      py::arg("cipher_key") = py::none(), py::arg("mac_key") = py::none());
  // NewContainerKeys and CopyContainerKeys build instances of this class, so they must not run
  // before registration.
  bound->container_keys_class = cls;
}

}  // namespace vimzo::python::container
