/*
 * Builds a user's key ring and the schema that fills one from server records. KeyRing is a dict
 * subclass made at run time. Its two entries, keyed by the auth and derivation kind names, each
 * map a key index to a Key. Its constructor fills them from a decrypted key file through
 * set_private_key, or from public-key records through set_public_key, both reached by attribute
 * lookup. Each stored key also sets the ring's user_id. KeyRingSchema's pre-load hook turns
 * public-key objects into records, and its post-load hook builds the ring from them.
 */
#include <pybind11/pybind11.h>

#include "lib/crypto/ec_key.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/vimzo/crypto/keys_impl/keys.h"

namespace vimzo::python::keys {
namespace {

constexpr char kEncryptedMessage[] = "Can only accept decrypted key files.";
constexpr char kNoPublicPointMessage[] = "A private key of the key file lacks its public point.";

// The key file has no tag: its private keys must carry their public point,
// which the loader checks against the scalar, so that a changed scalar shows.
// `pem` is text or bytes that the loader has just read as a key.
void CheckCarriesPublicPoint(const py::handle& pem) {
  // Text is read in place as its UTF-8 form. Anything else must pass BytesView, which uses the
  // name key in its error.
  bool carries = false;
  if (PyUnicode_Check(pem.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(pem.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    carries = crypto::PemPrivateKeyCarriesPublicPoint(
        AsBytes(std::string_view(data, static_cast<std::size_t>(size))));
  } else {
    BytesView view(pem, "key");
    carries = crypto::PemPrivateKeyCarriesPublicPoint(view.view());
  }
  if (!carries) Raise(PyExc_ValueError, kNoPublicPointMessage);
}

// ring[key_type][key.index] = key; replacing an index keeps its place.
void Store(const py::object& ring, const py::object& key_type, const py::object& key) {
  // Each store overwrites user_id, so the ring ends up with the id of the last key stored.
  ring.attr("user_id") = key.attr("user_id");
  py::object inner = ring[key_type];
  // The kind's dict must already exist, as __init__ creates it; a kind other than the two raises
  // KeyError here.
  inner[key.attr("index")] = key;
}

}  // namespace

void RegisterKeyRing(py::module_& m) {
  py::object key_class = m.attr("Key");
  py::object uuid = py::module_::import("vimzo.utils").attr("UUID");
  py::str auth(kAuth);
  py::str derivation(kDerivation);

  py::object ring = MakeHostClass(
      "KeyRing", HostType(&PyDict_Type), "vimzo.crypto.keys",
      "A user's keys: KeyType value -> {index: Key}, in the order keys were first stored, "
      "plus the owner's `user_id`.");

  // Subclasses may override the two store steps; the constructor reaches them
  // through attribute lookup.
  ring.attr("__init__") = py::cpp_function(
      [auth, derivation](const py::object& self, const py::object& lockbox,
                         const py::object& pub_keys, const py::object& user_id) {
        // user_id starts as None and stays None when the key file holds no entries.
        self.attr("user_id") = py::none();
        self[auth] = py::dict();
        self[derivation] = py::dict();
        // A lockbox takes precedence: pub_keys and user_id are then ignored.
        if (!lockbox.is_none()) {
          // The encrypted flag is checked before any of the file's data is read.
          if (IsTrue(lockbox.attr("encrypted"))) Raise(PyExc_ValueError, kEncryptedMessage);
          // Auth keys are stored before derivation keys, each kind in the order of the file's
          // values; this sets the ring order get_first_valid walks.
          for (const py::str& kind : {auth, derivation}) {
            py::object entries = lockbox.attr("data")[kind];
            for (auto entry : entries.attr("values")()) {
              self.attr("set_private_key")(kind, entry, lockbox);
            }
          }
          return;
        }
        // Without a lockbox, a truthy user_id is required.
        BareAssert(IsTrue(user_id));
        for (auto record : pub_keys) self.attr("set_public_key")(record, user_id);
      },
      // Not "__init__": pybind11 would take a function of that name for a
      // constructor of one of its own classes.
      py::name("_init"), py::is_method(ring), py::arg("lockbox") = py::none(),
      py::arg("pub_keys") = py::none(), py::arg("user_id") = py::none());

  ring.attr("set_private_key") = py::cpp_function(
      [key_class, uuid](const py::object& self, const py::object& key_type, const py::object& key,
                        const py::object& lockbox) {
        py::object pem = key["key"];
        // The key is built before the point check, so a PEM the loader rejects fails here first.
        // The owner comes from the file's userId, not from an argument.
        py::object k = key_class(py::arg("key_type") = key_type, py::arg("private") = pem);
        CheckCarriesPublicPoint(pem);
        k.attr("index") = key["index"];
        k.attr("active") = key["active"];
        k.attr("user_id") = uuid(lockbox.attr("data")["userId"]);
        Store(self, key_type, k);
      },
      py::name("set_private_key"), py::is_method(ring), py::arg("key_type"), py::arg("key"),
      py::arg("lockbox"), "Stores the private key of one entry of a decrypted key file.");

  ring.attr("set_public_key") = py::cpp_function(
      [key_class, uuid, auth, derivation](const py::object& self, const py::object& key,
                                          const py::object& user_id) {
        // Any keyType other than the auth record text maps to derivation.
        py::object kind =
            py::object(key["keyType"]).equal(py::str(kRecordAuth)) ? auth : derivation;
        // The key is public-only, so its private part stays None.
        py::object k = key_class(py::arg("key_type") = kind, py::arg("public") = key["pubKey"]);
        k.attr("index") = key["index"];
        k.attr("active") = key["active"];
        // The owner comes from the argument, not from the record's own userId.
        k.attr("user_id") = uuid(user_id);
        Store(self, kind, k);
      },
      py::name("set_public_key"), py::is_method(ring), py::arg("key"), py::arg("user_id"),
      "Stores the public key of one of the server's public-key records.");

  ring.attr("get_first_valid") = py::cpp_function(
      [](const py::object& self, const py::object& key_type) -> py::object {
        // Order is the inner dict's insertion order, and replacing an index keeps its place. The
        // result is None when no key of the kind is active; a kind with no entry raises KeyError.
        py::object inner = self[key_type];
        for (auto key : inner.attr("values")()) {
          if (IsTrue(key.attr("active"))) return py::reinterpret_borrow<py::object>(key);
        }
        return py::none();
      },
      py::name("get_first_valid"), py::is_method(ring), py::arg("key_type"),
      "The first active key of the kind in ring order, or None.");

  // Rings compare by their instance attributes (the owner), not by the keys.
  ring.attr("__eq__") = py::cpp_function(
      [](const py::object& self, const py::object& other) {
        // The keys themselves are not compared. Example: two rings of one user holding different
        // keys compare equal.
        if (!py::isinstance(other, py::type::of(self))) return false;
        return self.attr("__dict__").equal(other.attr("__dict__"));
      },
      py::name("__eq__"), py::is_method(ring), py::arg("other"));
  DefineNotEqual(ring);

  m.attr("KeyRing") = ring;
}

void RegisterKeyRingSchema(py::module_& m) {
  py::module_ schema = py::module_::import("vimzo._schema");
  py::object ring = m.attr("KeyRing");
  py::str auth(kAuth);

  py::dict namespace_;
  namespace_["__module__"] = "vimzo.crypto.keys";
  namespace_["__doc__"] =
      "Loads a list of public-key objects (index, active, pub_key, key_type, user_id) into "
      "a KeyRing; records that fail the field check raise vimzo._schema.ValidationError.";
  // The load gives the ring itself: the provider layer reads public keys
  // through it.
  namespace_["load_shape"] = schema.attr("DATA");
  // Field names use the record spellings that make_dict writes and set_public_key reads.
  namespace_["index"] = schema.attr("Integer")();
  namespace_["userId"] = schema.attr("String")();
  namespace_["keyType"] = schema.attr("String")();
  namespace_["pubKey"] = schema.attr("Raw")();
  namespace_["active"] = schema.attr("Boolean")();

  py::cpp_function make_dict(
      [auth](const py::object&, const py::object& data, const py::object&) {
        // With pass_many, data is the whole list of objects, and each object becomes one record
        // before the field checks run.
        py::list records;
        for (auto source : data) {
          py::dict record;
          record["index"] = source.attr("index");
          record["active"] = source.attr("active");
          record["pubKey"] = source.attr("pub_key");
          // Any kind other than the auth name becomes the other record text, which set_public_key
          // later maps back to derivation.
          record["keyType"] =
              py::object(source.attr("key_type")).equal(auth) ? kRecordAuth : kRecordOther;
          // user_id is turned into text so that the String field accepts a UUID.
          record["userId"] = py::str(source.attr("user_id"));
          records.append(record);
        }
        return records;
      },
      py::name("make_dict"), py::arg("self"), py::arg("data"), py::arg("many"));
  namespace_["make_dict"] = schema.attr("pre_load")(make_dict, py::arg("pass_many") = true);

  // The owner is the first record's; the others' ids are not compared.
  py::cpp_function make_key_ring(
      [ring](const py::object&, const py::object& data, const py::object&) {
        // An empty list fails here, since index 0 does not exist.
        py::object owner = data[py::int_(0)]["userId"];
        // The owner goes in as text; set_public_key wraps it in UUID for each key.
        return ring(py::arg("pub_keys") = data, py::arg("user_id") = owner);
      },
      py::name("make_key_ring"), py::arg("self"), py::arg("data"), py::arg("many"));
  namespace_["make_key_ring"] =
      schema.attr("post_load")(make_key_ring, py::arg("pass_many") = true);

  // The class is made by calling Schema's metaclass, as a class statement would, so the schema
  // library registers the fields and hooks.
  m.attr("KeyRingSchema") = py::type::of(schema.attr("Schema"))(
      "KeyRingSchema", py::make_tuple(schema.attr("Schema")), namespace_);
}

}  // namespace vimzo::python::keys
