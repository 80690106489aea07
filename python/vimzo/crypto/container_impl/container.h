// The parts of vimzo.crypto.container: the section encryption, the container
// keys and their blob, the payloads and the container object.
#ifndef VIMZO_PYTHON_VIMZO_CRYPTO_CONTAINER_IMPL_CONTAINER_H_
#define VIMZO_PYTHON_VIMZO_CRYPTO_CONTAINER_IMPL_CONTAINER_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "lib/bytes.h"
#include "lib/container/section.h"
#include "python/support/logging.h"

namespace vimzo::python::container {

namespace py = pybind11;

inline constexpr int kVersion = 1;
inline constexpr int kKeyBlobVersion = 1;
inline constexpr std::size_t kCipherKeyLength = 32;
inline constexpr int kHeaderVersion = 1;

inline constexpr char kDigestFailure[] = "Container Digest verification failure.";
inline constexpr char kDecryptedSet[] = "Can't set attribute for a decrypted container.";
inline constexpr char kNoKeys[] = "No Container Keys exist; cannot decrypt.";
inline constexpr char kStaleHeader[] =
    "Cannot encrypt: the header is still encrypted under keys this container does not hold; "
    "decrypt the container with those keys first.";
inline constexpr char kStaleContent[] =
    "Cannot encrypt: the content is still encrypted under keys this container does not hold; "
    "decrypt the container with those keys first.";

// Inputs from this size on are encrypted, authenticated and copied without
// the GIL, so other threads go on meanwhile.
inline constexpr std::size_t kReleaseGilSize = std::size_t{64} << 10;

// The two secret keys of one container and the indexes of their algorithms.
// A value: nothing changes it after construction, so the keys set up for the
// section code are made once, on first use, and kept.
struct ContainerKeys {
  std::uint64_t cipher_index = 0;
  std::uint64_t mac_index = 0;
  py::bytes cipher_key;
  py::bytes mac_key;
  std::shared_ptr<const vimzo::container::SectionKeys> section_keys;
};

// One half of a container: its plaintext form or its one encrypted section.
// Only the member of the current state is read.
struct Payload {
  py::object encrypted = py::bool_(false);
  py::object data = py::none();
  py::object encrypted_data = py::none();
};

// A new instance of `type` (the class registered for T, or a host subclass of
// it) holding `value`, made without calling __new__ and __init__: the direct
// road of the module's own classes, whose constructors do no more than this.
template <typename T>
py::object NewInstance(const py::handle& type, T&& value) {
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
  py::object self = py::reinterpret_steal<py::object>(py::detail::make_new_instance(type_object));
  if (!self) throw py::error_already_set();
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::type_info* info = py::detail::get_type_info(typeid(T));
  py::detail::value_and_holder v_h = instance->get_value_and_holder(info);
  v_h.value_ptr() = new T(std::forward<T>(value));
  info->init_instance(instance, nullptr);
  return self;
}

// The state behind `self`, an instance of T's class or of a subclass, or
// null while it has none. Cheaper than a checked cast: the class's type
// record is looked up once.
template <typename T>
T* FastState(const py::handle& self) {
  static py::detail::type_info* const info = py::detail::get_type_info(typeid(T));
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h =
      instance->get_value_and_holder(info, /*throw_if_missing=*/false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return v_h.template value_ptr<T>();
}

// The state of `self` for a method of T's class; TypeError for another
// object or one never built.
template <typename T>
T& MethodState(const py::handle& self, const py::handle& cls, const char* name) {
  T* state = PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()))
                 ? FastState<T>(self)
                 : nullptr;
  if (state == nullptr) {
    PyErr_Format(PyExc_TypeError, "expected a %s, not %s", name, Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
  }
  return *state;
}

// What the module binds when it loads, and the classes it makes.
struct Bound {
  py::object now;            // datetime.datetime.now
  py::object utc;            // datetime.timezone.utc
  py::object datetime_type;  // datetime.datetime
  Logger log;
  py::object uuid4;
  py::object uuid;        // vimzo.utils.UUID
  py::module_ providers;  // get() is looked up at every construction
  py::module_ crypto;     // aes and random are looked up at every call
  py::module_ hmac;       // HMAC_KEY_LENGTH
  py::object keys_struct;
  py::object container_struct;
  // What the crypto entry held at load: while it still holds them, a fresh
  // IV or key is drawn here without calling through the host.
  py::object create_iv;
  py::object random;

  py::object container_keys_class;
  py::object raw_payload_class;
  py::object json_payload_class;
  py::object header_class;
};
using BoundPtr = std::shared_ptr<Bound>;

// Seals `ptxt` (text as UTF-8, or bytes) as one section into the buffer that
// `reserve(size)` returns for the section's byte count.
void SealInto(const Bound& bound, const py::object& ptxt, const py::object& container_keys,
              const std::function<MutableByteView(std::size_t)>& reserve);
// The bytes of one section of `ptxt`.
py::bytes EncryptSection(const Bound& bound, const py::object& ptxt,
                         const py::object& container_keys);
// The plaintext bytes of the section `ciphertxt`, once its tag verified.
py::bytes DecryptSection(const Bound& bound, const py::object& ciphertxt,
                         const py::object& container_keys);
// The same, or nothing when the tag does not verify; nothing is logged.
std::optional<py::bytes> TryDecryptSection(const Bound& bound, const py::object& ciphertxt,
                                           const py::object& container_keys);
// Logs and raises the DecryptionError of a tag that does not verify.
[[noreturn]] void DigestFailure(const Bound& bound);

// pybind11 builds an instance's C++ state in __init__, so an instance made
// with cls.__new__(cls) alone would reach the methods with no state behind
// it. The module's classes build their state (as `make_state`, the class's
// py::init<>() __init__, does) in __new__ instead, and their own __init__,
// written against `self` so that it reaches the most derived class's
// attributes, only fills it in. (That function is not named "__init__":
// pybind11 would take it for a constructor and skip it on a built instance.)
template <typename Class>
void BuildStateInNew(py::class_<Class>& cls) {
  py::object make_state = cls.attr("__init__");
  py::object allocate = cls.attr("__new__");
  auto* base = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::cpp_function make(
      [make_state, allocate, base](const py::object& type, const py::args&, const py::kwargs&) {
        if (PyType_Check(type.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), base)) {
          return NewInstance(type, Class{});
        }
        py::object self = allocate(type);  // its own error for anything else
        make_state(self);
        return self;
      },
      py::name("__new__"));
  cls.attr("__new__") = py::module_::import("builtins").attr("staticmethod")(make);
}

// A read-only window, through the buffer protocol, on one section inside
// container bytes. A payload of this module's own classes holds its section
// this way until someone reads the section bytes, which are then copied out
// once: the main roads (encrypt, then hand out the container bytes; read
// container bytes, then decrypt) never copy the content.
struct SectionView {
  py::object owner;  // immutable bytes
  std::size_t offset;
  std::size_t size;
};
py::object MakeSectionView(py::object owner, std::size_t offset, std::size_t size);
// The bytes a window shows, when `object` is one.
std::optional<ByteView> SectionViewBytes(const py::handle& object);
// Whether `cls` is one of the module's own payload classes, which hold a
// SectionView in place of section bytes.
bool IsOwnPayloadClass(const Bound& bound, const py::handle& cls);
// A copy of `bytes` as a new bytes object; the GIL is released for large ones.
py::bytes CopyOut(ByteView bytes);

// The section keys of `container_keys` when it is exactly the module's own
// ContainerKeys (read from its state, set up once), else null: a subclass or
// another object is read through its attributes.
std::shared_ptr<const vimzo::container::SectionKeys> OwnSectionKeys(
    const Bound& bound, const py::handle& container_keys);
// `count` fresh random bytes from the crypto entry's `random`.
py::bytes Random(const Bound& bound, const py::object& count);

// The module's own payload classes made directly, as their constructors
// would: from plaintext (`cls` a payload class of the module), or encrypted
// holding a section that is known to be non-empty.
py::object NewPlaintextPayload(const Bound& bound, const py::handle& cls,
                               const py::object& ptxt_data);
py::object NewEncryptedPayload(const py::handle& cls, py::object section);
// The state of a payload of the module's own classes (exactly), else null.
Payload* OwnPayload(const Bound& bound, const py::handle& payload);
// A payload's encrypt and decrypt, for one of the module's own classes.
void EncryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys);
void DecryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys);
// The same, but false, with nothing logged or changed, when the tag does not
// verify.
bool TryDecryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys);
// Fresh keys, or a copy of `keys` (which shares its section keys).
py::object NewContainerKeys(const Bound& bound);
py::object CopyContainerKeys(const Bound& bound, const py::object& keys);

void RegisterContainerKeys(py::module_& m, const BoundPtr& bound);
void RegisterPayloads(py::module_& m, const BoundPtr& bound);
void RegisterContainer(py::module_& m, const BoundPtr& bound);

}  // namespace vimzo::python::container

#endif  // VIMZO_PYTHON_VIMZO_CRYPTO_CONTAINER_IMPL_CONTAINER_H_
