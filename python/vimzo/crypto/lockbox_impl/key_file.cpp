/*
 * Implements the Python Lockbox class, a key file held either as stored encrypted bytes or as a
 * plaintext key-ring dict, switching in place between the two. Construction either adopts the
 * given stored bytes or, without them, builds a key ring with one entry for the signing key and
 * one for the derivation key. encrypt hashes the password and writes the key-ring section under
 * that hash. It encrypts a LockboxRescue of the hash under the passphrase and joins both sections,
 * with their lengths, into LB bytes. decrypt parses those bytes and reads the key ring back with
 * the hashed password. The `encrypted` flag decides what `data` returns, and encrypt or decrypt
 * return None without change when the lockbox is already in the target state.
 */
#include <pybind11/pybind11.h>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/vimzo/crypto/lockbox_impl/lockbox.h"

namespace vimzo::python::lockbox {
namespace {

// The member names of the key-ring JSON's two maps: KeyType's values.
constexpr char kAuth[] = "signingKeys";
constexpr char kDerivation[] = "derivationKeys";

// A user's key file: the stored bytes and, once decrypted or when built from
// keys, the key-ring JSON.
struct Lockbox {
  // Whatever was passed as enc_data, or the LB bytes that encrypt built; None when built from keys
  // and not yet encrypted.
  py::object enc_data;
  // The key-ring dict; None until built from keys or decrypted.
  py::object ptxt_data;
  // A Python bool; true makes `data` return enc_data and turns encrypt into a no-op.
  py::object encrypted;
  // A UUID or None, set from the constructor argument or from the decrypted ring's userId.
  py::object user_id;
};

Lockbox& State(const py::handle& self) { return StateOf<Lockbox>(self); }

// The hashed password enters PBKDF2 as its UTF-8 bytes; a digest already
// given as bytes enters unchanged.
SecretFn HashedPassword(const py::object& hashed) {
  // The hash is captured by value so the call can run later, inside WriteSection or ReadSection,
  // after the engine lookup.
  return [hashed]() -> py::object {
    if (PyUnicode_Check(hashed.ptr())) return hashed.attr("encode")("utf-8");
    return hashed;
  };
}

// get_hash(password), with the password masked in an encoding error.
py::object Hash(const Bound& bound, const py::object& password) {
  try {
    return bound.get_hash(password);
  } catch (py::error_already_set& error) {
    // MaskSecret rewrites a UnicodeEncodeError so the rethrown error no longer carries the whole
    // password; any other error passes unchanged.
    MaskSecret(error);
    throw;
  }
}

// One key's entry of the key-ring JSON, at index 0.
py::dict Entry(const Bound& bound, const py::object& key) {
  py::dict entry;
  entry["active"] = key.attr("active");
  // Every entry is written as private, at index 0, matching the single "0" key that OneEntry uses.
  entry["index"] = 0;
  entry["isPublic"] = false;
  // to_pem_private is looked up on crypto at each call; the PEM bytes are stored as UTF-8 text in
  // the JSON.
  py::object pem = bound.crypto.attr("to_pem_private")(key.attr("private"));
  entry["key"] = pem.attr("decode")("utf-8");
  return entry;
}

py::dict OneEntry(py::dict entry) {
  py::dict entries;
  entries["0"] = std::move(entry);
  return entries;
}

Lockbox Make(const Bound& bound, const py::object& enc_data, const py::object& signing_key,
             const py::object& derivation_key, const py::object& user_id) {
  // Starts encrypted around enc_data. Empty bytes are falsy, so they build from the keys just as
  // None does.
  Lockbox lockbox{enc_data, py::none(), py::bool_(true), py::none()};
  // A falsy id, whether None or "", leaves user_id as None, although "" is still written into the
  // ring as an empty string.
  if (IsTrue(user_id)) lockbox.user_id = bound.uuid(user_id);
  if (IsTrue(enc_data)) return lockbox;
  lockbox.encrypted = py::bool_(false);
  py::dict ring;
  // Written as the caller gave it; without an id there is none to write.
  ring["userId"] = user_id.is_none() ? py::object(py::none()) : py::object(py::str(user_id));
  ring[kDerivation] = OneEntry(Entry(bound, derivation_key));
  ring[kAuth] = OneEntry(Entry(bound, signing_key));
  lockbox.ptxt_data = std::move(ring);
  return lockbox;
}

py::object Encrypt(const Bound& bound, const py::object& self, const py::object& password,
                   const py::object& passphrase) {
  Lockbox& lockbox = State(self);
  if (IsTrue(lockbox.encrypted)) return py::none();
  // The same hash keys the key-ring section and is the value kept in the rescue.
  py::object hashed = Hash(bound, password);
  // The key-ring section is always written with the engine of kVersion, whatever version the file
  // it came from had.
  py::object key_ring =
      WriteSection(bound, lockbox.ptxt_data, HashedPassword(hashed), py::int_(kVersion));
  // The rescue keeps the hashed password, never the password itself.
  py::object rescue =
      bound.rescue_class(py::arg("password") = hashed).attr("encrypt")(passphrase).attr("data");
  py::dict file;
  file["version"] = kVersion;
  // Each length is taken from the built section bytes before they are parsed back into fields for
  // LB.build.
  file["key_ring_length"] = py::len(key_ring);
  file["rescue_length"] = py::len(rescue);
  file["key_ring"] = bound.lb_section.attr("parse")(key_ring);
  file["rescue"] = bound.lb_section.attr("parse")(rescue);
  lockbox.enc_data = bound.lb.attr("build")(file);
  // The flag is set only after the whole file is built, so an error anywhere above leaves the
  // lockbox plain.
  lockbox.encrypted = py::bool_(true);
  return self;
}

py::object Decrypt(const Bound& bound, const py::object& self, const py::object& password) {
  Lockbox& lockbox = State(self);
  if (!IsTrue(lockbox.encrypted)) return py::none();
  py::object hashed;
  try {
    // A TypeError from hashing (a password that is not text) is swallowed and leaves `hashed`
    // null; every other error propagates.
    hashed = Hash(bound, password);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError)) throw;
  }
  // Not text at all: as wrong as a wrong password.
  if (!hashed) Raise(bound.decryption_error, kPasswordMessage);
  // Stored turns None into empty bytes, so a lockbox without stored bytes fails in the parser.
  py::object parsed = bound.lb.attr("parse")(Stored(lockbox.enc_data));
  // The version read from the file chooses the PBKDF2 engine.
  py::object plaintext = ReadSection(bound, parsed.attr("key_ring"), HashedPassword(hashed),
                                     parsed.attr("version"), kPasswordMessage);
  lockbox.ptxt_data = plaintext;
  lockbox.encrypted = py::bool_(false);
  // This runs after the plaintext and flag were already set, so a ring without "userId" raises
  // KeyError with the lockbox already marked decrypted.
  lockbox.user_id = bound.uuid(plaintext[py::str("userId")]);
  return self;
}

}  // namespace

void RegisterLockbox(py::module_& m, const BoundPtr& bound) {
  // dynamic_attr lets instances carry attributes beyond the bound members.
  py::class_<Lockbox> cls(m, "Lockbox", py::dynamic_attr(),
                          "A user's key file: the key-ring section under the hashed password and "
                          "the rescue section under the passphrase.");
  Member(cls, "_enc_data", &Lockbox::enc_data);
  Member(cls, "_ptxt_data", &Lockbox::ptxt_data);
  Member(cls, "encrypted", &Lockbox::encrypted);
  Member(cls, "user_id", &Lockbox::user_id);
  // All four arguments default to None. With none given, Make passes the falsy enc_data test and
  // goes on to read the missing keys.
  cls.def(py::init([bound](const py::object& enc_data, const py::object& signing_key,
                           const py::object& derivation_key, const py::object& user_id) {
            return Make(*bound, enc_data, signing_key, derivation_key, user_id);
          }),
          py::arg("enc_data") = py::none(), py::arg("signing_key") = py::none(),
          py::arg("derivation_key") = py::none(), py::arg("user_id") = py::none())
      .def_property_readonly(
          "data",
          [](const py::object& self) {
            const Lockbox& lockbox = State(self);
            return IsTrue(lockbox.encrypted) ? lockbox.enc_data : lockbox.ptxt_data;
          },
          "The key-file bytes while encrypted, else the key-ring JSON (not copies).")
      .def_property_readonly(
          "rescue",
          [bound](const py::object& self) {
            // Parses the whole stored file on each access, so the result never reflects a later
            // encrypt.
            py::object parsed = bound->lb.attr("parse")(Stored(State(self).enc_data));
            // Rebuilt from the parsed section: exactly the stored section,
            // without anything that follows it in the file.
            py::object section = bound->lb_section.attr("build")(parsed.attr("rescue"));
            // The new rescue starts encrypted and uses the file's version for its engine.
            return bound->rescue_class(py::arg("enc_data") = section,
                                       py::arg("version") = parsed.attr("version"));
          },
          "A new, encrypted LockboxRescue of the stored rescue section.")
      .def_property_readonly(
          "checksum",
          [bound](const py::object& self) -> py::object {
            py::object enc_data = State(self).enc_data;
            // Only None counts as absent here, so empty bytes still get a checksum.
            if (enc_data.is_none()) return py::none();
            return bound->crypto.attr("SHA384")(enc_data);
          },
          "Hex SHA-384 of the stored bytes; None while there are none.")
      .def_property_readonly(
          "version",
          [bound](const py::object& self) -> py::object {
            const Lockbox& lockbox = State(self);
            // Plain: the version of the file it was decrypted from, else the
            // one that encrypt writes.
            if (IsTrue(lockbox.encrypted) || IsTrue(lockbox.enc_data)) {
              return bound->lb.attr("parse")(Stored(lockbox.enc_data)).attr("version");
            }
            return py::int_(kVersion);
          },
          "The key-file format version.")
      .def(
          "encrypt",
          [bound](const py::object& self, const py::object& password,
                  const py::object& passphrase) {
            return Encrypt(*bound, self, password, passphrase);
          },
          py::arg("password"), py::arg("passphrase"),
          "Writes the key file under the password and passphrase, in place.")
      .def(
          "decrypt",
          [bound](const py::object& self, const py::object& password) {
            return Decrypt(*bound, self, password);
          },
          py::arg("password"),
          "Opens the key file with the password or the hashed password, in place.")
      // Equal when of this class (or a subclass) holding equal stored bytes.
      .def("__eq__",
           [](const py::object& self, const py::object& other) {
             py::object mine = State(self).enc_data;
             // The isinstance test is against self's type, so a base-class lockbox compared with a
             // subclass instance is unequal from the base side only.
             if (!py::isinstance(other, py::type::of(self))) return false;
             // A null result means the object's state was never constructed, which compares
             // unequal.
             const Lockbox* other_state = StateIfBuilt<Lockbox>(other);
             if (other_state == nullptr) return false;
             py::object theirs = other_state->enc_data;
             return mine.equal(theirs);
           })
      .def("__ne__", [](const py::object& self, const py::object& other) {
        // Goes through the attribute lookup, so a subclass's __eq__ decides __ne__ too.
        return !IsTrue(self.attr("__eq__")(other));
      });
}

}  // namespace vimzo::python::lockbox
