#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/crypto/random.h"
#include "lib/error.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/cycles.h"
#include "python/support/errors.h"
#include "python/support/iso_time.h"
#include "python/support/logging.h"
#include "python/support/provider_scope.h"
#include "python/vimzo/crypto/container_impl/container.h"

namespace vimzo::python::container {
namespace {

struct Container {
  py::object container_keys = py::none();
  py::object header = py::none();
  py::object content = py::none();
  py::object id = py::none();
  py::object type = py::none();
  py::object created_by = py::none();
  py::object created_at = py::none();
  py::object modified_at = py::none();
  py::object modified_by = py::none();
  py::object content_cls = py::none();
  py::object enc_data = py::none();
  // Whether `enc_data` holds container bytes that were parsed or built; the
  // record itself is read from them when asked for.
  bool has_record = false;
  // The id's 16 bytes (big-endian order) while `id` has not been built from
  // them yet: most containers never have their id read as an object.
  std::optional<std::array<std::uint8_t, 16>> pending_id;
};

// The id as a UUID, built from its bytes on first read.
const py::object& Id(const Bound& bound, Container& container) {
  if (container.pending_id) {
    const auto& bytes = *container.pending_id;
    container.id = bound.uuid(py::none(), py::arg("bytes") = ToPyBytes(ByteView(bytes)));
    container.pending_id.reset();
  }
  return container.id;
}

// The same 16 bytes in bytes_le order: the first three groups reversed.
std::array<std::uint8_t, 16> SwapLe(const std::array<std::uint8_t, 16>& in) {
  return {in[3], in[2], in[1],  in[0],  in[5],  in[4],  in[7],  in[6],
          in[8], in[9], in[10], in[11], in[12], in[13], in[14], in[15]};
}

// A random (version 4) id, as uuid.uuid4() makes one.
std::array<std::uint8_t, 16> RandomId() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::FillRandom(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

// The state of a container; TypeError for anything else given as `self`.
Container& State(const py::handle& self) {
  static PyTypeObject* const type = py::detail::get_type_info(typeid(Container))->type;
  Container* state = PyObject_TypeCheck(self.ptr(), type) ? FastState<Container>(self) : nullptr;
  if (state == nullptr) {
    Raise(PyExc_TypeError,
          std::string("expected a Container, not ") + Py_TYPE(self.ptr())->tp_name);
  }
  return *state;
}

// The members compared by equality, in the order of its DEBUG lines.
constexpr const char* kCompared[] = {"id",         "data",       "access",      "container_keys",
                                     "created_at", "created_by", "modified_at", "modified_by",
                                     "type",       "length"};

// kwargs[name], or the KeyError naming it.
py::object Required(const py::kwargs& kwargs, const char* name) {
  if (!kwargs.contains(name)) {
    PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
    throw py::error_already_set();
  }
  return kwargs[name];
}

// A payload's `encrypted`: read from the state of the module's own classes.
bool PayloadEncrypted(const Bound& bound, const py::object& payload) {
  if (Payload* own = OwnPayload(bound, payload)) return IsTrue(own->encrypted);
  return IsTrue(payload.attr("encrypted"));
}

bool Encrypted(const Bound& bound, const Container& container) {
  return PayloadEncrypted(bound, container.header) && PayloadEncrypted(bound, container.content);
}

std::size_t ByteLength(const py::object& value) {
  if (PyBytes_CheckExact(value.ptr()))
    return static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()));
  if (PyObject_CheckBuffer(value.ptr())) return BytesView(value, "data").size();
  return py::len(value);
}

std::size_t Length(const Bound& bound, const Container& container) {
  if (Encrypted(bound, container)) {
    return IsTrue(container.enc_data) ? ByteLength(container.enc_data) : 0;
  }
  py::object header = container.header.attr("data");
  py::object content = container.content.attr("data");
  if (IsTrue(header)) return py::len(header) + py::len(content);
  return py::len(content);
}

void StoreLength(const Bound& bound, const py::object& self) {
  py::setattr(self, "length", py::int_(Length(bound, State(self))));
}

// A stored time: None, a datetime as it is, or ISO 8601 text read into a
// datetime; text without an offset is UTC, the time of every record here.
py::object ToDateTime(const Bound& bound, const py::object& value, const char* name) {
  return ToDateTimeMember(value, name, bound.datetime_type, bound.utc,
                          {/*quote_as_str=*/true, /*pass_range_errors=*/true});
}

py::object ToUserId(const Bound& bound, const py::object& value) {
  return value.is_none() ? value : bound.uuid(value);
}

// created_by: the id of the session's user, read inside one provider scope,
// which is left also when an error passes through it.
void StampCreator(const Bound& bound, Container& container) {
  InScope(bound.providers.attr("get"), [&](const py::object& provider) -> py::object {
    py::object user = provider.attr("session").attr("user");
    py::object id = user.is_none() ? py::object(py::none()) : MemberOrNone(user, "id");
    container.created_by = ToUserId(bound, id);
    return py::none();
  });
}

// Reading container bytes: refused unless the container is encrypted (or
// has no payloads yet, as during construction).
void SetData(const Bound& bound, const py::object& self, const py::object& data) {
  Container& container = State(self);
  bool encrypted = true;
  // None has no `encrypted`: a container without payloads counts as
  // encrypted, as during construction.
  if (!container.header.is_none() && !container.content.is_none()) {
    try {
      encrypted = Encrypted(bound, container);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_AttributeError)) throw;
    }
  } else if (!container.header.is_none()) {
    try {
      encrypted = PayloadEncrypted(bound, container.header);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_AttributeError)) throw;
    }
  }
  if (!encrypted) {
    bound.log.Warning(kDecryptedSet);
    Raise(PyExc_AttributeError, kDecryptedSet);
  }
  // Everything is read before anything changes: bytes that do not parse
  // leave the container as it was.
  py::object header;
  py::object content;
  py::object id = container.id;
  std::optional<std::array<std::uint8_t, 16>> pending_id = container.pending_id;
  if (IsTrue(data)) {
    BytesView input(data, "data");
    const record::Record parsed = record::Parse(formats::kContainerStruct, input.view()).record;
    // The module's own payloads take a window on immutable bytes; anything
    // else gets bytes of its own.
    auto section = [&](const char* name, const py::handle& cls) -> py::object {
      const ByteView bytes = parsed.GetRecord(name).parsed_bytes();
      if (PyBytes_CheckExact(data.ptr()) && IsOwnPayloadClass(bound, cls)) {
        return MakeSectionView(data, static_cast<std::size_t>(bytes.data() - input.view().data()),
                               bytes.size());
      }
      return CopyOut(bytes);
    };
    // A parsed section is never empty (its three length fields at least),
    // so the module's own classes take it as their constructors would.
    header = NewEncryptedPayload(bound.header_class, section("header", bound.header_class));
    content =
        IsOwnPayloadClass(bound, container.content_cls)
            ? NewEncryptedPayload(container.content_cls, section("content", container.content_cls))
            : container.content_cls(py::arg("enc_data") =
                                        section("content", container.content_cls));
    std::array<std::uint8_t, 16> oid{};
    const ByteView oid_le = parsed.GetRecord("preamble").GetBytes("oid");
    std::copy(oid_le.begin(), oid_le.end(), oid.begin());
    id = py::none();
    pending_id = SwapLe(oid);  // its own inverse
  } else {
    header = bound.header_class();
    header.attr("set_encrypted_data")(py::none());
    content = container.content_cls();
    content.attr("set_encrypted_data")(py::none());
  }
  container.enc_data = data;
  container.has_record = IsTrue(data);
  container.header = header;
  container.content = content;
  container.id = id;
  container.pending_id = pending_id;
  StoreLength(bound, self);
}

py::object GetData(const Bound& bound, const Container& container) {
  if (Encrypted(bound, container)) return container.enc_data;
  py::object header = container.header.attr("data");
  py::object content = container.content.attr("data");
  if (IsTrue(header) && IsTrue(content)) {
    PyObject* text = PyUnicode_Concat(py::repr(header).ptr(), py::repr(content).ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }
  return IsTrue(header) ? header : content;
}

// The id's bytes_le form, read without building the id object.
struct OidBytes {
  py::object object;
  std::optional<BytesView> view;
  std::array<std::uint8_t, 16> own{};
  ByteView bytes;

  explicit OidBytes(const Container& container) {
    if (container.pending_id) {
      own = SwapLe(*container.pending_id);
      bytes = own;
      return;
    }
    object = container.id.attr("bytes_le");
    view.emplace(object, "oid");
    bytes = view->view();
  }
};

record::Record Preamble(ByteView oid, std::size_t header_size, std::size_t content_size) {
  record::Record preamble(formats::kContainerPreamble);
  preamble.SetUint64("version", kVersion)
      .SetBytes("oid", oid)
      .SetUint64("cipher_index", 0)
      .SetUint64("mac_index", 0)
      .SetUint64("header_length", header_size)
      .SetUint64("content_length", content_size);
  return preamble;
}

void WriteRecord(const record::Record& record, MutableByteView target) {
  if (target.size() >= kReleaseGilSize) {
    py::gil_scoped_release release;
    record::BuildInto(record, target);
  } else {
    record::BuildInto(record, target);
  }
}

// The container bytes: the preamble, then the two payloads' sections as they
// stand.
py::bytes Build(const Container& container) {
  py::object header_data = container.header.attr("data");
  py::object content_data = container.content.attr("data");
  BytesView header_bytes(header_data, "header section");
  BytesView content_bytes(content_data, "content section");
  const OidBytes oid_bytes(container);
  record::Parsed header = record::Parse(formats::kContainerSectionStruct, header_bytes.view());
  record::Parsed content = record::Parse(formats::kContainerSectionStruct, content_bytes.view());

  record::Record whole(formats::kContainerStruct);
  whole.SetRecord("preamble", Preamble(oid_bytes.bytes, header.consumed, content.consumed))
      .SetRecord("header", std::move(header.record))
      .SetRecord("content", std::move(content.record));
  BytesBuilder out(record::BuildSize(whole));
  MutableByteView target = out.view();
  AdviseHugePages(target);
  WriteRecord(whole, target);
  return out.Release();
}

// The same bytes in one pass for content of the module's own classes: the
// content is sealed straight into the container bytes, and the payload takes
// a window on its section there.
py::bytes BuildSealingContent(const Bound& bound, const Container& container,
                              const py::object& keys) {
  Payload* own_header = OwnPayload(bound, container.header);
  py::object header_data = own_header != nullptr && IsTrue(own_header->encrypted) &&
                                   PyBytes_CheckExact(own_header->encrypted_data.ptr())
                               ? own_header->encrypted_data
                               : py::object(container.header.attr("data"));
  BytesView header_bytes(header_data, "header section");
  const OidBytes oid_bytes(container);
  record::Parsed header = record::Parse(formats::kContainerSectionStruct, header_bytes.view());

  std::optional<BytesBuilder> out;
  std::size_t content_at = 0;
  std::size_t content_size = 0;
  Payload& content = *OwnPayload(bound, container.content);
  SealInto(bound, content.data, keys, [&](std::size_t size) {
    record::Record preamble = Preamble(oid_bytes.bytes, header.consumed, size);
    const std::size_t preamble_size = record::BuildSize(preamble);
    content_at = preamble_size + header.consumed;
    content_size = size;
    out.emplace(content_at + size);
    MutableByteView target = out->view();
    AdviseHugePages(target);
    record::BuildInto(preamble, target.first(preamble_size));
    // The section's bytes as they stand, without what may trail them.
    const ByteView header_section = header_bytes.view().first(header.consumed);
    std::memcpy(target.data() + preamble_size, header_section.data(), header_section.size());
    return target.subspan(content_at, size);
  });
  py::bytes built = out->Release();
  content.encrypted = py::bool_(true);
  content.encrypted_data = MakeSectionView(built, content_at, content_size);
  return built;
}

// With one payload edited after an encryption or a read, the other still holds
// its section under earlier keys. Kept as it is, it would leave container
// bytes that the keys returned cannot open, so it goes back to plaintext under
// the stored or the given keys, whichever its tag accepts; when neither does,
// the call is refused before anything changes.
void OpenStaleSection(const Bound& bound, const Container& container, const py::object& given) {
  const bool header_stale = PayloadEncrypted(bound, container.header);
  if (!header_stale && !PayloadEncrypted(bound, container.content)) return;
  const py::object payload = header_stale ? container.header : container.content;
  std::vector<py::object> candidates;
  if (IsTrue(container.container_keys)) candidates.push_back(container.container_keys);
  if (IsTrue(given) && !given.is(container.container_keys)) candidates.push_back(given);
  Payload* own = OwnPayload(bound, payload);
  for (const py::object& keys : candidates) {
    if (own != nullptr) {
      try {
        if (TryDecryptOwnPayload(bound, *own, keys)) return;
      } catch (const vimzo::ParseError&) {
        break;
      }
      continue;
    }
    try {
      payload.attr("decrypt")(keys);
      return;
    } catch (py::error_already_set& error) {
      // A tag mismatch: other keys may open it; an unreadable section: none.
      if (error.matches(bound.crypto.attr("aes").attr("DecryptionError"))) continue;
      if (error.matches(py::module_::import("vimzo._record").attr("ParseError"))) break;
      throw;
    }
  }
  const char* refusal = header_stale ? kStaleHeader : kStaleContent;
  bound.log.Warning(refusal);
  Raise(PyExc_RuntimeError, refusal);
}

// Given keys are read member by member deep inside; anything else (the
// container bytes, a seal) is refused here, by the argument's name.
void RequireKeys(const py::object& given) {
  RequireMembers(given, "container_keys", "ContainerKeys",
                 {"cipher_index", "mac_index", "cipher_key", "mac_key"});
}

py::object Encrypt(const Bound& bound, const py::object& self, const py::object& given) {
  Container& container = State(self);
  if (Encrypted(bound, container)) return py::none();
  if (IsTrue(given)) RequireKeys(given);
  // Stored keys are never reused: each encryption without keys draws new ones.
  py::object keys = IsTrue(given) ? given : NewContainerKeys(bound);
  // All or nothing for the module's own payloads: on failure they return to
  // their states before the call. A header left encrypted under fresh keys
  // that are not stored would make the next encrypt() return keys that cannot
  // open it.
  // Held: host code run below may rebind the container's members.
  py::object header = container.header;
  py::object content = container.content;
  Payload* own_header = OwnPayload(bound, header);
  Payload* own_content = OwnPayload(bound, content);
  const std::optional<Payload> header_before =
      own_header != nullptr ? std::optional<Payload>(*own_header) : std::nullopt;
  const std::optional<Payload> content_before =
      own_content != nullptr ? std::optional<Payload>(*own_content) : std::nullopt;
  try {
    OpenStaleSection(bound, container, given);
    if (own_header != nullptr) {
      EncryptOwnPayload(bound, *own_header, keys);
    } else {
      header.attr("encrypt")(keys);
    }
    if (own_content != nullptr && !IsTrue(own_content->encrypted)) {
      container.enc_data = BuildSealingContent(bound, container, keys);
    } else {
      content.attr("encrypt")(keys);
      container.enc_data = Build(container);
    }
  } catch (...) {
    if (header_before) *own_header = *header_before;
    if (content_before) *own_content = *content_before;
    throw;
  }
  container.has_record = true;
  container.container_keys = keys;
  StoreLength(bound, self);
  return keys;
}

void Decrypt(const Bound& bound, Container& container, const py::object& given) {
  if (IsTrue(given)) RequireKeys(given);
  py::object keys = IsTrue(given) ? given : container.container_keys;
  if (keys.is_none()) Raise(PyExc_RuntimeError, kNoKeys);
  for (py::object payload : {container.header, container.content}) {
    if (Payload* own = OwnPayload(bound, payload)) {
      DecryptOwnPayload(bound, *own, keys);
    } else {
      payload.attr("decrypt")(keys);
    }
  }
  container.container_keys = CopyContainerKeys(bound, keys);
}

bool Equal(const Bound& bound, const py::object& self, const py::object& other) {
  if (!py::isinstance(other, py::type::of(self))) return false;
  if (!self.attr("encrypted").equal(other.attr("encrypted"))) return false;
  const bool trace = OwnLevelIsDebug("vimzo");
  if (trace) bound.log.Debug("Checking Container Equality.");
  return EveryMemberEqual(self, other, kCompared, [&](const char* name, bool equal) {
    if (trace) bound.log.Debug("%s:         %s", name, py::bool_(equal));
  });
}

void Init(const Bound& bound, const py::object& self, const py::object& data,
          const py::object& content_cls, const py::dict& kwargs) {
  Container& container = State(self);
  container = Container{};
  container.type = kwargs.contains("type") ? py::object(kwargs["type"]) : py::none();
  container.created_at = bound.now(bound.utc);
  StampCreator(bound, container);
  container.content_cls = content_cls;
  if (IsTrue(data)) {
    SetData(bound, self, data);
    return;
  }
  if (kwargs.contains("container_id")) {
    container.id = bound.uuid(kwargs["container_id"]);
  } else {
    container.pending_id = RandomId();
  }
  container.header = NewPlaintextPayload(bound, bound.header_class, Required(kwargs, "header"));
  py::object content = Required(kwargs, "content");
  container.content = IsOwnPayloadClass(bound, content_cls)
                          ? NewPlaintextPayload(bound, content_cls, content)
                          : content_cls(py::arg("ptxt_data") = content);
}

// What the constructor's slot needs; set once, when the module loads, and
// kept for the process (never released at exit, after the interpreter).
const BoundPtr* init_bound = nullptr;
PyObject* init_function = nullptr;

// The type's __init__ slot: the arguments taken apart here rather than by
// pybind11's dispatcher, which costs about as much as the rest of a small
// construction. Shapes it does not take directly (too many positional
// arguments, one given twice) go to the function, for its errors.
int InitSlot(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    const auto named = [kwargs](const char* name) -> PyObject* {
      return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, name);
    };
    PyObject* data = count >= 1 ? PyTuple_GET_ITEM(args, 0) : named("data");
    PyObject* content_cls = count >= 2 ? PyTuple_GET_ITEM(args, 1) : named("content_cls");
    if (count > 2 || (count >= 1 && named("data") != nullptr) ||
        (count >= 2 && named("content_cls") != nullptr)) {
      py::tuple full(count + 1);
      full[0] = py::handle(self);
      for (Py_ssize_t i = 0; i < count; ++i) full[i + 1] = py::handle(PyTuple_GET_ITEM(args, i));
      PyObject* result = PyObject_Call(init_function, full.ptr(), kwargs);
      if (result == nullptr) return -1;
      Py_DECREF(result);
      return 0;
    }
    const Bound& bound = **init_bound;
    Init(bound, py::reinterpret_borrow<py::object>(self),
         data != nullptr ? py::reinterpret_borrow<py::object>(data) : py::none(),
         content_cls != nullptr ? py::reinterpret_borrow<py::object>(content_cls)
                                : bound.raw_payload_class,
         kwargs != nullptr ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict());
    return 0;
  } catch (...) {
    // As pybind11's dispatcher translates: this module's translators first.
    if (!py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators)) {
      PyErr_SetString(PyExc_SystemError, "unexpected C++ error in Container()");
    }
    return -1;
  }
}

}  // namespace

void RegisterContainer(py::module_& m, const BoundPtr& bound) {
  py::class_<Container> cls(
      m, "Container", py::dynamic_attr(),
      CollectCycles<Container, &Container::container_keys, &Container::header, &Container::content,
                    &Container::id, &Container::type, &Container::created_by,
                    &Container::created_at, &Container::modified_at, &Container::modified_by,
                    &Container::content_cls, &Container::enc_data>(),
      "One container: a Header and a content payload, encrypted together "
      "into the container bytes under one set of ContainerKeys.");
  cls.def(py::init<>())
      .def_readwrite("container_keys", &Container::container_keys)
      .def_readwrite("header", &Container::header)
      .def_readwrite("content", &Container::content)
      .def_property(
          "id", [bound](Container& container) { return Id(*bound, container); },
          [](Container& container, const py::object& value) {
            container.id = value;
            container.pending_id.reset();
          })
      .def_readwrite("type", &Container::type)
      // The members behind the four metadata properties, as stored.
      .def_readwrite("_created_by", &Container::created_by)
      .def_readwrite("_created_at", &Container::created_at)
      .def_readwrite("_modified_at", &Container::modified_at)
      .def_readwrite("_modified_by", &Container::modified_by)
      .def_readwrite("_content_cls", &Container::content_cls)
      .def_readwrite("_enc_data", &Container::enc_data)
      .def_property_readonly(
          "_container",
          [bound](const Container& container) -> py::object {
            if (!container.has_record) return py::none();
            return bound->container_struct.attr("parse")(container.enc_data);
          },
          "The ContainerStruct record of the container bytes, or None.")
      .def_property(
          "created_by", [](const Container& container) { return container.created_by; },
          [bound](Container& container, const py::object& value) {
            container.created_by = ToUserId(*bound, value);
          },
          "The id of the user who created the container, or None.")
      .def_property(
          "modified_by", [](const Container& container) { return container.modified_by; },
          [bound](Container& container, const py::object& value) {
            container.modified_by = ToUserId(*bound, value);
          },
          "The id of the user who last updated the container, or None.")
      .def_property(
          "created_at", [](const Container& container) { return container.created_at; },
          [bound](Container& container, const py::object& value) {
            container.created_at = ToDateTime(*bound, value, "created_at");
          },
          "When the container was made, as a datetime, or None.")
      .def_property(
          "modified_at", [](const Container& container) { return container.modified_at; },
          [bound](Container& container, const py::object& value) {
            container.modified_at = ToDateTime(*bound, value, "modified_at");
          },
          "When the container was last updated, as a datetime, or None.")
      .def_property(
          "data", [bound](const Container& container) { return GetData(*bound, container); },
          [bound](const py::object& self, const py::object& value) {
            SetData(*bound, self, value);
          },
          "The container bytes while encrypted, else a plaintext form; set container bytes "
          "to read them.")
      .def_property_readonly(
          "encrypted", [bound](const Container& container) { return Encrypted(*bound, container); },
          "True when the header and the content are both encrypted.")
      .def(
          "encrypt",
          [bound](const py::object& self, const py::object& container_keys) {
            return Encrypt(*bound, self, container_keys);
          },
          py::arg("container_keys") = py::none(),
          "Encrypts header and content into the container bytes under the given keys, or "
          "fresh ones; returns the keys used, or None when already encrypted.")
      .def(
          "decrypt",
          [bound](Container& container, const py::object& container_keys) {
            Decrypt(*bound, container, container_keys);
          },
          py::arg("container_keys") = py::none(),
          "Verifies and decrypts header and content under the given keys, or the stored ones.")
      .def("__len__", [bound](const Container& container) { return Length(*bound, container); })
      .def("__eq__", [bound](const py::object& self,
                             const py::object& other) { return Equal(*bound, self, other); })
      .def("__ne__", [bound](const py::object& self,
                             const py::object& other) { return !Equal(*bound, self, other); })
      .def("__repr__", [bound](Container& container) {
        return py::str("<Container({}) Encrypted: {}>")
            .format(Id(*bound, container), py::bool_(Encrypted(*bound, container)));
      });
  cls.attr("__hash__") = py::none();
  // The stubs make Container generic in its content class; Container[...]
  // in an annotation or a base list is the class itself at run time.
  cls.attr("__class_getitem__") = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function([](const py::object& cls, const py::object&) { return cls; },
                       py::name("__class_getitem__"), py::arg("cls"), py::arg("item"),
                       "Container[content class] is Container itself at run time.")
          .release()
          .ptr()));

  BuildStateInNew(cls);
  cls.attr("__init__") = py::cpp_function(
      [bound](const py::object& self, const py::object& data, const py::object& content_cls,
              const py::kwargs& kwargs) { Init(*bound, self, data, content_cls, kwargs); },
      py::name("_init"), py::is_method(cls), py::arg("data") = py::none(),
      py::arg("content_cls") = bound->raw_payload_class,
      "Reads the container from `data`, or builds one from the named arguments `header` and "
      "`content` (both required then), `container_id` (a new random id when not given) and "
      "`type`; other named arguments are ignored.");
  // Container(...) itself runs the slot; subclasses and explicit calls of
  // __init__ run the function above, and assigning __init__ replaces both.
  init_bound = new BoundPtr(bound);
  init_function = py::object(cls.attr("__dict__")["__init__"]).release().ptr();
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = &InitSlot;
}

}  // namespace vimzo::python::container
