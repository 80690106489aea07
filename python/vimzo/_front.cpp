// The library's entry: start-up (FIPS switch, provider configuration), login
// and logout. Everything is handed to the active provider; nothing is kept.
#include <pybind11/pybind11.h>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/module.h"
#include "python/support/provider_scope.h"
#include "python/support/secret_arguments.h"

namespace py = pybind11;

namespace {

using vimzo::python::InScope;
using vimzo::python::IsTrue;
using vimzo::python::Logger;
using vimzo::python::Raise;
using vimzo::python::RequireText;

constexpr char kFipsMessage[] =
    "Unable to enable FIPS.  Check OpenSSL install and library linkage.";
constexpr char kNoCredentials[] = "One of \"password\" or \"passphrase\" must be provided.";
constexpr char kBadUserId[] = "user_id must be a UUID string.";

// Module-level objects shared by the three functions through one shared_ptr; the module body fills
// them from imports before any function can run.
struct Bound {
  Logger log{"vimzo"};
  py::object crypto;
  py::object providers_get;
  py::object uuid;
};

void Initialize(const Bound& bound, const py::object& api_key, const py::object& fips,
                const py::kwargs& kwargs) {
  bound.log.Info("Initializing the Vimzo library.");
  // FIPS is switched on before the provider is configured. An AssertionError from enable_fips is
  // logged and becomes a RuntimeError; other errors pass through.
  if (IsTrue(fips)) {
    try {
      bound.crypto.attr("enable_fips")();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_AssertionError)) throw;
      bound.log.Error(kFipsMessage);
      Raise(PyExc_RuntimeError, kFipsMessage);
    }
  }
  // The provider's initialize gets api_key and the caller's extra named arguments; InScope's
  // result is dropped, so initialize returns None.
  InScope(bound.providers_get, [&](const py::object& provider) {
    provider.attr("initialize")(api_key, **kwargs);
    return py::none();
  });
}

py::object Login(const Bound& bound, const py::object& user_id, const py::object& password,
                 const py::object& passphrase) {
  // At least one credential is required; when both are given, both are passed on.
  if (password.is_none() && passphrase.is_none()) {
    bound.log.Warning(kNoCredentials);
    Raise(PyExc_ValueError, kNoCredentials);
  }
  py::object id;
  try {
    // user_id is turned into the UUID type before the provider sees it. A ValueError is logged
    // with the exception as exc_info and then replaced by a fixed message.
    id = bound.uuid(user_id);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    bound.log.object().attr("error")("%s", kBadUserId, py::arg("exc_info") = error.value());
    Raise(PyExc_ValueError, kBadUserId);
  }
  // The passphrase opens the key file's rescue section, which takes text only.
  if (!passphrase.is_none()) RequireText(passphrase, "passphrase");
  // The provider gets the parsed id and both credentials by name, None included, and its answer is
  // returned as the User.
  return InScope(bound.providers_get, [&](const py::object& provider) {
    return provider.attr("login")(id, py::arg("password") = password,
                                  py::arg("passphrase") = passphrase);
  });
}

}  // namespace

VIMZO_MODULE(_front, m) {
  m.doc() = "Start the library, log a user in and out.";
  // Each closure below holds this pointer, so the objects outlive the module body.
  auto bound = std::make_shared<Bound>();
  bound->crypto = py::module_::import("vimzo.crypto");
  bound->providers_get = py::module_::import("vimzo.providers").attr("get");
  bound->uuid = py::module_::import("vimzo.utils").attr("UUID");
  // Also exposed as module attributes. The functions read their own references in bound, so
  // replacing an attribute does not change what they call.
  m.attr("log") = bound->log.object();
  m.attr("crypto") = bound->crypto;
  m.attr("providers_get") = bound->providers_get;
  m.attr("UUID") = bound->uuid;

  // fips defaults to true, so FIPS mode is switched on unless the caller passes a false value.
  m.def(
      "initialize",
      [bound](const py::object& api_key, const py::object& fips, const py::kwargs& kwargs) {
        Initialize(*bound, api_key, fips, kwargs);
      },
      py::arg("api_key"), py::arg("fips") = true,
      "This method must be called first to initialize the module.\n\n"
      "Switches the crypto library into FIPS mode unless `fips` is false, then configures "
      "the provider with `api_key` and the named arguments app_name, server_url and "
      "root_dir.");

  // A call that fits no signature is refused without quoting the password.
  m.attr("login") = vimzo::python::WithoutArgumentEcho(
      py::cpp_function(
          [bound](const py::object& user_id, const py::object& password,
                  const py::object& passphrase) {
            return Login(*bound, user_id, password, passphrase);
          },
          py::name("login"), py::scope(m), py::arg("user_id"), py::arg("password") = py::none(),
          py::arg("passphrase") = py::none(),
          "Logs a user in by password or, when it is forgotten, by passphrase; returns the "
          "User."),
      m);

  // Forwards every argument to the provider's logout unchanged and returns None.
  m.def(
      "logout",
      [bound](const py::args& args, const py::kwargs& kwargs) {
        InScope(bound->providers_get, [&](const py::object& provider) {
          provider.attr("logout")(*args, **kwargs);
          return py::none();
        });
      },
      "Ends the user's session and clears the user data held in memory.");
}
