/*
 * Implements LockboxRescue, the section that holds {"password": hashed password} and moves in
 * place between encrypted bytes and that plaintext dict. Built with a truthy password it starts
 * plain; otherwise it starts encrypted around whatever enc_data is given. encrypt writes the dict
 * as one section under the passphrase with the rescue's own version. decrypt parses the stored
 * section and reads it back, and get_password decrypts on demand. Registration stores the class in
 * bound->rescue_class, through which Lockbox creates rescues.
 */
#include <pybind11/pybind11.h>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/vimzo/crypto/lockbox_impl/lockbox.h"

namespace vimzo::python::lockbox {
namespace {

// The rescue section of a key file: the hashed password under the passphrase.
struct LockboxRescue {
  py::object encrypted;
  py::object enc_data;
  py::object ptxt_data;  // a null handle until a password or a decrypt sets it
  // Chooses the PBKDF2 engine for both directions; it defaults to kVersion or is given the file's
  // version by Lockbox.rescue.
  py::object version;
};

LockboxRescue& State(const py::handle& self) { return StateOf<LockboxRescue>(self); }

// Reports an unset plaintext with the host's usual missing-attribute error, as though the member
// did not exist.
const py::object& Plaintext(const LockboxRescue& rescue) {
  if (!rescue.ptxt_data) {
    Raise(PyExc_AttributeError, "'LockboxRescue' object has no attribute '_ptxt_data'");
  }
  return rescue.ptxt_data;
}

// The passphrase enters PBKDF2 exactly as given, and must be text.
SecretFn Passphrase(const py::object& passphrase) {
  // Deferred so that WriteSection and ReadSection look up the engine first; a str with lone
  // surrogates is masked before rethrow.
  return [passphrase]() -> py::object {
    try {
      return passphrase.attr("encode")("utf-8");
    } catch (py::error_already_set& error) {
      MaskSecret(error);
      throw;
    }
  };
}

}  // namespace

void RegisterLockboxRescue(py::module_& m, const BoundPtr& bound) {
  py::class_<LockboxRescue> cls(m, "LockboxRescue", py::dynamic_attr(),
                                "The rescue section of a key file: the hashed password, encrypted "
                                "under the passphrase.");
  Member(cls, "encrypted", &LockboxRescue::encrypted);
  Member(cls, "_enc_data", &LockboxRescue::enc_data);
  cls.def(py::init([](const py::object& enc_data, const py::object& password,
                      const py::object& version) {
            // The plaintext starts as a null handle, not None, so Plaintext can tell "never set"
            // from a stored None.
            LockboxRescue rescue{py::bool_(true), enc_data, py::object(), version};
            // A falsy password (None or "") leaves the rescue encrypted with no plaintext.
            if (IsTrue(password)) {
              rescue.encrypted = py::bool_(false);
              py::dict plaintext;
              plaintext["password"] = password;
              rescue.ptxt_data = std::move(plaintext);
            }
            return rescue;
          }),
          py::arg("enc_data") = py::none(), py::arg("password") = py::none(),
          py::arg("version") = kVersion);
  cls.def_property(
      "_ptxt_data", [](const py::object& self) { return Plaintext(State(self)); },
      [](const py::object& self, const py::object& value) { State(self).ptxt_data = value; });
  Member(cls, "version", &LockboxRescue::version);
  cls.def_property_readonly("data",
                            [](const py::object& self) {
                              const LockboxRescue& rescue = State(self);
                              return IsTrue(rescue.encrypted) ? rescue.enc_data : Plaintext(rescue);
                            })
      .def(
          "encrypt",
          [bound](const py::object& self, const py::object& passphrase) -> py::object {
            LockboxRescue& rescue = State(self);
            // Already encrypted: returns None and keeps the stored bytes.
            if (IsTrue(rescue.encrypted)) return py::none();
            py::object section =
                WriteSection(*bound, Plaintext(rescue), Passphrase(passphrase), rescue.version);
            rescue.enc_data = section;
            // The flag changes only after the section was written, so a failed encrypt leaves the
            // rescue plain.
            rescue.encrypted = py::bool_(true);
            return self;
          },
          py::arg("passphrase"), "Encrypts the rescue JSON under the passphrase, in place.")
      .def(
          "decrypt",
          [bound](const py::object& self, const py::object& passphrase) -> py::object {
            LockboxRescue& rescue = State(self);
            if (!IsTrue(rescue.encrypted)) return py::none();
            // enc_data must hold the section bytes alone; Lockbox.rescue rebuilds them for that
            // reason.
            py::object section = bound->lb_section.attr("parse")(Stored(rescue.enc_data));
            py::object plaintext = ReadSection(*bound, section, Passphrase(passphrase),
                                               rescue.version, kPassphraseMessage);
            rescue.ptxt_data = plaintext;
            rescue.encrypted = py::bool_(false);
            return self;
          },
          py::arg("passphrase"), "Opens the section with the passphrase, in place.")
      .def(
          "get_password",
          [](const py::object& self, const py::object& passphrase) -> py::object {
            // Calls decrypt through the attribute, so a subclass override is used; a wrong
            // passphrase raises before the read below.
            if (IsTrue(State(self).encrypted)) self.attr("decrypt")(passphrase);
            // A plaintext dict without "password" raises KeyError.
            return Plaintext(State(self))["password"];
          },
          py::arg("passphrase"), "The hashed password, decrypting first when encrypted.");
  // Reads the registered Python type back from the module so Lockbox can call it.
  bound->rescue_class = m.attr("LockboxRescue");
}

}  // namespace vimzo::python::lockbox
