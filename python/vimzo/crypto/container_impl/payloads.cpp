/*
 * Implements a container's payload types. RawPayload is a pybind11 class whose Payload state holds
 * an encrypted flag, a plaintext form and an encrypted section, and JSONPayload and Header are
 * Python-level subclasses built with type() on top of it. Python-facing methods go through
 * overridable attributes such as set_encrypted_data and data. The exported helpers read and write
 * the Payload state directly. An encrypted section may be a _SectionView, a zero-copy window into
 * container bytes, which Section copies out on first read. RegisterPayloads must run first, as it
 * records the three classes in bound.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "python/support/checks.h"
#include "python/support/cycles.h"
#include "python/support/errors.h"
#include "python/support/instances.h"
#include "python/support/json.h"
#include "python/vimzo/crypto/container_impl/container.h"

namespace vimzo::python::container {
namespace {

// The state of a payload; TypeError for anything else given as `self` (an
// unbound method called on a foreign object).
Payload& State(const py::handle& self) {
  // The type is looked up once. PyObject_TypeCheck also admits subclasses, which is how
  // JSONPayload and Header instances reach their inherited state.
  static PyTypeObject* const type = py::detail::get_type_info(typeid(Payload))->type;
  Payload* state = PyObject_TypeCheck(self.ptr(), type) ? FastState<Payload>(self) : nullptr;
  if (state == nullptr) {
    Raise(PyExc_TypeError,
          std::string("expected a RawPayload, not ") + Py_TYPE(self.ptr())->tp_name);
  }
  return *state;
}

// The section bytes, copied out of the container bytes the first time they
// are asked for while the payload holds only a window on them.
py::object Section(Payload& payload) {
  // Held here: the copy runs without the GIL, while another thread may
  // replace the payload's section.
  const py::object held = payload.encrypted_data;
  // Only a _SectionView is copied out; an ordinary bytes section is returned as stored. After the
  // first read the window is replaced, so later reads return the same bytes object.
  if (std::optional<ByteView> window = SectionViewBytes(held)) {
    payload.encrypted_data = CopyOut(*window);
  }
  return payload.encrypted_data;
}

bool IsTextOrBytes(const py::handle& value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
}

// The value that text or bytes spell as JSON, or the value itself when they
// spell none (or it is neither).
py::object ParsedIfJson(const py::object& value) {
  if (!IsTextOrBytes(value)) return value;
  // Any parse failure, Python or C++, is swallowed. For example, the text '[1, 2]' gives the list
  // [1, 2], while 'hello' comes back as the string 'hello'.
  try {
    return LoadJson(value);
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  return value;
}

// A C++ function as a method of a class made with the host's type().
py::object Method(const py::cpp_function& function) {
  // type() would store a plain builtin function unbound; wrapping it in an instancemethod makes
  // attribute access bind self, as a Python def does.
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

// A payload that holds itself (directly or through its data) shows "..."
// there, as the host's own containers do, instead of recursing.
py::str Repr(const char* name, const py::object& self) {
  // The flag is read before Py_ReprEnter, so a wrong-type self raises before the recursion guard
  // is entered.
  const bool encrypted = IsTrue(State(self).encrypted);
  // Py_ReprEnter returns a positive value when self is already being repr'd on this thread, 0 on
  // first entry and -1 on error.
  const int active = Py_ReprEnter(self.ptr());
  if (active != 0) {
    if (active < 0) throw py::error_already_set();
    return py::str("<{}({}=...)>").format(name, encrypted ? "enc_data" : "ptxt_data");
  }
  // Py_ReprLeave runs from the destructor, so the guard is released even when repr(data) raises.
  struct Leave {
    PyObject* self;
    ~Leave() { Py_ReprLeave(self); }
  } leave{self.ptr()};
  return py::str("<{}({}={})>")
      .format(name, encrypted ? "enc_data" : "ptxt_data", py::repr(self.attr("data")));
}

// The plaintext form of a RawPayload given `value`.
py::object RawPlaintext(const py::object& value) {
  // None and bytes, including subclasses, pass; bytearray, str and everything else raise.
  if (!value.is_none() && !PyBytes_Check(value.ptr())) {
    Raise(PyExc_ValueError, "Can only set bytes.");
  }
  return value;
}

// The plaintext form of a JSONPayload given `value`: the JSON text of the
// value that text or bytes spell, else of the value itself.
py::object JsonPlaintext(const py::object& value) { return py::str(DumpJson(ParsedIfJson(value))); }

// The plaintext form of a Header given `value`.
py::object HeaderPlaintext(const Bound& bound, const py::object& value) {
  // The version is read from the Header class attribute at call time. Example: value '[1]' is
  // stored as the JSON text of {"version": that attribute, "customData": [1]}.
  py::dict wrapped;
  wrapped["version"] = bound.header_class.attr("version");
  wrapped["customData"] = ParsedIfJson(value);
  return JsonPlaintext(wrapped);
}

void Encrypt(const Bound& bound, const py::object& self, const py::object& container_keys) {
  Payload& payload = State(self);
  // A payload that is already encrypted is left as it is, so encrypting twice does not wrap the
  // section again.
  if (IsTrue(payload.encrypted)) return;
  py::bytes section = EncryptSection(bound, payload.data, container_keys);
  // Goes through the attribute, so a Python subclass overriding set_encrypted_data sees the
  // change; the plaintext in data is kept.
  self.attr("set_encrypted_data")(section);
}

void Decrypt(const Bound& bound, const py::object& self, const py::object& container_keys) {
  Payload& payload = State(self);
  if (!IsTrue(payload.encrypted)) return;
  // The stored section is passed as it is, so a _SectionView window reaches DecryptSection without
  // being copied out first.
  py::bytes plaintext = DecryptSection(bound, payload.encrypted_data, container_keys);
  self.attr("set_plaintext_data")(plaintext);
}

// JSONPayload's read: the section bytes while encrypted, else the value that
// the stored JSON text spells, parsed anew.
py::object GetJson(const py::object& self) {
  Payload& payload = State(self);
  // While plaintext the text is parsed on each read, so changing the returned value does not
  // change the payload.
  if (IsTrue(payload.encrypted)) return Section(payload);
  return LoadJson(payload.data);
}

// JSONPayload's write: plaintext first, then the JSON text of the value (of
// the value that text or bytes spell, when they spell one).
void SetJson(const py::object& self, const py::object& value) {
  Payload& payload = State(self);
  // Only the flag and data change; encrypted_data is left untouched.
  payload.encrypted = py::bool_(false);
  payload.data = py::str(DumpJson(ParsedIfJson(value)));
}

}  // namespace

Payload* OwnPayload(const Bound& bound, const py::handle& payload) {
  // Identity checks on the class: Python subclasses of the three classes get nullptr, as do all
  // other objects.
  if (!IsOwnPayloadClass(bound, reinterpret_cast<PyObject*>(Py_TYPE(payload.ptr())))) {
    return nullptr;
  }
  return FastState<Payload>(payload);
}

py::object NewPlaintextPayload(const Bound& bound, const py::handle& cls,
                               const py::object& ptxt_data) {
  Payload payload;
  // cls picks the plaintext rule by identity, so any other class, including subclasses of these
  // three, gets the RawPayload rule.
  if (cls.is(bound.header_class)) {
    payload.data = HeaderPlaintext(bound, ptxt_data);
  } else if (cls.is(bound.json_payload_class)) {
    payload.data = JsonPlaintext(ptxt_data);
  } else {
    payload.data = RawPlaintext(ptxt_data);
  }
  return NewInstance(cls, std::move(payload));
}

py::object NewEncryptedPayload(const py::handle& cls, py::object section) {
  Payload payload;
  // data stays at its default; section may be a _SectionView, which is copied out only when read.
  payload.encrypted = py::bool_(true);
  payload.encrypted_data = std::move(section);
  return NewInstance(cls, std::move(payload));
}

void EncryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys) {
  // Writes the state directly rather than through set_encrypted_data; data keeps the plaintext.
  if (IsTrue(payload.encrypted)) return;
  py::bytes section = EncryptSection(bound, payload.data, container_keys);
  payload.encrypted = py::bool_(true);
  payload.encrypted_data = std::move(section);
}

void DecryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys) {
  // A failed check is reported through DigestFailure, with the payload left unchanged.
  if (!TryDecryptOwnPayload(bound, payload, container_keys)) DigestFailure(bound);
}

bool TryDecryptOwnPayload(const Bound& bound, Payload& payload, const py::object& container_keys) {
  // A plaintext payload counts as success. On a failed check nothing is changed, so the same
  // payload can be tried with other keys.
  if (!IsTrue(payload.encrypted)) return true;
  std::optional<py::bytes> plaintext =
      TryDecryptSection(bound, payload.encrypted_data, container_keys);
  if (!plaintext) return false;
  payload.encrypted = py::bool_(false);
  payload.data = std::move(*plaintext);
  return true;
}

py::object MakeSectionView(py::object owner, std::size_t offset, std::size_t size) {
  // The view keeps a reference to owner, so the bytes outlive it. owner must be a bytes object and
  // offset plus size must lie within it, since neither is checked here.
  static PyTypeObject* const type = py::detail::get_type_info(typeid(SectionView))->type;
  return NewInstance(reinterpret_cast<PyObject*>(type),
                     SectionView{std::move(owner), offset, size});
}

std::optional<ByteView> SectionViewBytes(const py::handle& object) {
  static PyTypeObject* const type = py::detail::get_type_info(typeid(SectionView))->type;
  // Exact type only; a subclass of _SectionView is treated as ordinary data.
  if (Py_TYPE(object.ptr()) != type) return std::nullopt;
  const SectionView* view = FastState<SectionView>(object);
  if (view == nullptr) return std::nullopt;
  // The returned view points into owner's buffer and is valid only while owner is alive, which is
  // why Section holds its own reference while copying.
  const auto* start =
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(view->owner.ptr())) + view->offset;
  return ByteView(start, view->size);
}

bool IsOwnPayloadClass(const Bound& bound, const py::handle& cls) {
  return cls.is(bound.raw_payload_class) || cls.is(bound.json_payload_class) ||
         cls.is(bound.header_class);
}

void RegisterPayloads(py::module_& m, const BoundPtr& bound) {
  py::module_ builtins = py::module_::import("builtins");
  py::object property = builtins.attr("property");

  // The buffer protocol lets memoryview and bytes() read the section without copying, and readonly
  // blocks writes into the owner's immutable bytes.
  py::class_<SectionView>(m, "_SectionView", py::buffer_protocol(),
                          "A read-only window on one section inside container bytes.")
      .def_buffer([](SectionView& view) {
        auto* start = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(view.owner.ptr()));
        return py::buffer_info(start + view.offset, static_cast<py::ssize_t>(view.size),
                               /*readonly=*/true);
      })
      .def("__len__", [](const SectionView& view) { return view.size; });

  // dynamic_attr gives instances a __dict__ for attributes added from Python. CollectCycles is
  // handed the three object fields, which may hold any Python object, the payload itself included.
  py::class_<Payload> raw(
      m, "RawPayload", py::dynamic_attr(),
      CollectCycles<Payload, &Payload::encrypted, &Payload::data, &Payload::encrypted_data>(),
      "A payload of bytes, held in plaintext or as one encrypted section.");
  raw.def(py::init<>())
      .def_readwrite("_encrypted", &Payload::encrypted)
      .def_readwrite("_data", &Payload::data)
      .def_property(
          "_encrypted_data", &Section,
          [](Payload& payload, const py::object& value) { payload.encrypted_data = value; })
      .def_property_readonly(
          "encrypted", [](const Payload& payload) { return IsTrue(payload.encrypted); },
          "True while the payload holds its encrypted section.")
      .def(
          "set_encrypted_data",
          [](Payload& payload, const py::object& ciphertext) {
            payload.encrypted = py::bool_(true);
            payload.encrypted_data = ciphertext;
          },
          py::arg("ciphertext"), "Holds `ciphertext`, as it is, as the encrypted section.")
      .def(
          "set_plaintext_data",
          [](Payload& payload, const py::object& plaintext) {
            payload.encrypted = py::bool_(false);
            payload.data = plaintext;
          },
          py::arg("plaintext"), "Holds `plaintext`, as it is, as the plaintext form.")
      .def_property(
          "data",
          [](Payload& payload) {
            // While encrypted this copies a window out on first read; otherwise the stored
            // plaintext object is returned as it is.
            return IsTrue(payload.encrypted) ? Section(payload) : payload.data;
          },
          [](const py::object& self, const py::object& value) {
            // Checked as in RawPlaintext, then stored through set_plaintext_data so any override
            // of that method applies.
            if (!value.is_none() && !PyBytes_Check(value.ptr())) {
              Raise(PyExc_ValueError, "Can only set bytes.");
            }
            self.attr("set_plaintext_data")(value);
          },
          "The section bytes while encrypted, else the plaintext bytes (or None).")
      .def(
          "encrypt",
          [bound](const py::object& self, const py::object& container_keys) {
            Encrypt(*bound, self, container_keys);
          },
          py::arg("container_keys"), "Encrypts the plaintext into one section, in place.")
      .def(
          "decrypt",
          [bound](const py::object& self, const py::object& container_keys) {
            Decrypt(*bound, self, container_keys);
          },
          py::arg("container_keys"),
          "Verifies the section's tag, then decrypts it in place; DecryptionError on a mismatch.")
      .def("__len__", [](const py::object& self) { return py::len(self.attr("data")); })
      // Equal when of the very same class with equal data; states are not
      // compared.
      .def("__eq__",
           [](const py::object& self, const py::object& other) {
             // The data attributes are compared, so subclass properties decide what is compared:
             // the unwrapped custom data for a Header, the section bytes for an encrypted payload.
             if (!py::type::of(self).is(py::type::of(other))) return false;
             return self.attr("data").equal(other.attr("data"));
           })
      .def("__ne__", [](const py::object& self,
                        const py::object& other) { return !IsTrue(self.attr("__eq__")(other)); })
      .def("__repr__", [](const py::object& self) { return Repr("RawPayload", self); });
  // Unhashable, since equality depends on mutable data.
  raw.attr("__hash__") = py::none();
  BuildStateInNew(raw);
  raw.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::object& enc_data, const py::object& ptxt_data) {
        // A falsy enc_data, including b"", counts as absent. The plaintext then goes through the
        // data property, so JSONPayload and Header apply their own conversions.
        if (IsTrue(enc_data)) {
          self.attr("set_encrypted_data")(enc_data);
        } else {
          py::setattr(self, "data", ptxt_data);
        }
      },
      py::name("_init"), py::is_method(raw), py::arg("enc_data") = py::none(),
      py::arg("ptxt_data") = py::none());
  bound->raw_payload_class = raw;

  // JSONPayload and Header derive in the host's way, from the class above.
  py::object make_type = builtins.attr("type");
  // Class dict handed to type() for JSONPayload.
  py::dict json_members;
  json_members["__module__"] = m.attr("__name__");
  json_members["__doc__"] =
      "A payload of one JSON value, kept as its JSON text; each read parses it anew.";
  // _get_data and _set_data are separate methods so that data reaches them by name; Header builds
  // its data property on top of them.
  json_members["_get_data"] =
      Method(py::cpp_function([](const py::object& self) { return GetJson(self); },
                              py::name("_get_data"), py::arg("self")));
  json_members["_set_data"] = Method(
      py::cpp_function([](const py::object& self, const py::object& data) { SetJson(self, data); },
                       py::name("_set_data"), py::arg("self"), py::arg("data")));
  // The property calls through self's attributes, so a subclass overriding _get_data or _set_data
  // changes what data does.
  json_members["data"] =
      property(py::cpp_function([](const py::object& self) { return self.attr("_get_data")(); }),
               py::cpp_function([](const py::object& self, const py::object& value) {
                 self.attr("_set_data")(value);
               }),
               py::none(), "The JSON value while plaintext, else the section bytes.");
  // JSONPayload defines encrypt again; it does what RawPayload's does.
  json_members["encrypt"] = raw.attr("__dict__")["encrypt"];
  // Without this, JSONPayload would inherit a repr labelled RawPayload.
  json_members["__repr__"] =
      Method(py::cpp_function([](const py::object& self) { return Repr("JSONPayload", self); },
                              py::name("__repr__"), py::arg("self")));
  // RawPayload is the only base, so JSONPayload instances carry the same Payload state and State
  // accepts them.
  py::object json_class = make_type("JSONPayload", py::make_tuple(raw), json_members);
  m.attr("JSONPayload") = json_class;
  bound->json_payload_class = json_class;

  py::dict header_members;
  header_members["__module__"] = m.attr("__name__");
  header_members["__doc__"] =
      "The header of a container: the caller's value as \"customData\" of the JSON object "
      "{\"version\": 1, \"customData\": value}.";
  // Class attribute read at call time by HeaderPlaintext and the Header data setter.
  header_members["version"] = kHeaderVersion;
  header_members["data"] =
      property(py::cpp_function([](const py::object& self) -> py::object {
                 py::object value = self.attr("_get_data")();
                 // Non-dict values pass through: the encrypted section bytes, or stored JSON that
                 // is not an object. Example: the stored text {"version": 1, "customData": [1]}
                 // reads as [1], while a dict without customData is returned whole.
                 if (!PyDict_Check(value.ptr())) return value;
                 py::dict object = value;
                 py::str custom("customData");
                 return object.contains(custom) ? py::object(object[custom]) : value;
               }),
               py::cpp_function([bound](const py::object& self, const py::object& value) {
                 // Wraps as HeaderPlaintext does, then _set_data dumps the dict; ParsedIfJson
                 // leaves a dict as it is.
                 py::dict wrapped;
                 wrapped["version"] = bound->header_class.attr("version");
                 wrapped["customData"] = ParsedIfJson(value);
                 self.attr("_set_data")(wrapped);
               }),
               py::none(), "The custom data while plaintext, else the section bytes.");
  py::object header_class = make_type("Header", py::make_tuple(json_class), header_members);
  m.attr("Header") = header_class;
  // HeaderPlaintext and the Header data setter read the version through this class, so it must be
  // set before they run.
  bound->header_class = header_class;
}

}  // namespace vimzo::python::container
