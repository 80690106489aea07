/*
 * Runs the account operations of vimzo.user, each doing its provider work inside InScope over
 * vimzo.providers.get. Create and change_credentials refuse bad arguments first: the validators,
 * then CheckCredentials for what the validators cannot compare. Create then makes fresh AuthKey
 * and DerivationKey objects, creates the user, logs it in, encrypts its lockbox and stores the key
 * file, calling the module's own delete if storing fails. At load all four functions are wrapped
 * by `logged`; delete and change_credentials also by `login_required`; create and
 * change_credentials also by WithoutArgumentEcho.
 */
#include <pybind11/pybind11.h>

#include <memory>

#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/logging.h"
#include "python/support/provider_scope.h"
#include "python/support/secret_arguments.h"
#include "python/vimzo/user_impl/user.h"

namespace vimzo::python::user {
namespace {

// Raised by get_backup_reminder when no user_id is given and the session user is missing or has no
// id.
constexpr char kNoUserId[] = "No currently authenticated user, user_id must be provided.";
// Anyone may read a reminder (get_backup_reminder needs no login), so one
// that repeats a secret gives it away; the text names neither.
constexpr char kReminderIsSecret[] = "reminder must differ from the password and the passphrase.";

struct Bound {
  Logger log{"vimzo.user"};
  py::object keys;
  py::object providers;
  py::module_ module;  // this module: create reaches the wrapped delete through it
};

// Returns the `get` callable, not a provider; InScope is what obtains the provider from it.
py::object Get(const Bound& bound) { return bound.providers.attr("get"); }

// The record of a caught error, trace included.
void LogError(const Bound& bound, const char* message, const py::error_already_set& error) {
  // "%s" keeps the message from being read as a format string, and exc_info gets the exception
  // instance so the trace is recorded.
  bound.log.object().attr("error")("%s", message, py::arg("exc_info") = error.value());
}

void Check(const Bound& bound, const py::object& validator, const py::object& value,
           const char* message) {
  // Any truthy validator result passes. Otherwise the message is logged at info level and raised
  // as ValueError.
  if (IsTrue(validator(value))) return;
  bound.log.Info(message);
  Raise(PyExc_ValueError, message);
}

// What the validators cannot see: which argument is which. A reminder equal
// to a secret (the arguments swapped) and secrets that are no text are
// refused before any key is made.
void CheckCredentials(const Bound& bound, const py::object& password, const py::object& passphrase,
                      const py::object& reminder) {
  RequireText(passphrase, "passphrase");
  // With no reminder, as change_credentials allows, only the passphrase is tested. The comparisons
  // use Python equality.
  if (reminder.is_none()) return;
  RequireText(reminder, "reminder");
  if (reminder.equal(password) || reminder.equal(passphrase)) {
    bound.log.Info(kReminderIsSecret);
    Raise(PyExc_ValueError, kReminderIsSecret);
  }
}

py::object Create(const Bound& bound, const py::object& password, const py::object& reminder,
                  const py::object& passphrase, const py::object& password_validator,
                  const py::object& reminder_validator, const py::object& passphrase_validator) {
  bound.log.Info("Creating a new user.");
  // Order: password, passphrase, reminder, then CheckCredentials. The first failure raises, and no
  // key is made until all pass.
  Check(bound, password_validator, password, "password does not meet complexity requirements.");
  Check(bound, passphrase_validator, passphrase,
        "passphrase does not meet complexity requirements.");
  Check(bound, reminder_validator, reminder, "reminder does not meet complexity requirements.");
  CheckCredentials(bound, password, passphrase, reminder);
  py::object signing_key = bound.keys.attr("AuthKey")();
  py::object derivation_key = bound.keys.attr("DerivationKey")();

  py::object user = InScope(Get(bound), [&](const py::object& provider) {
    py::object made;
    try {
      // Errors here are logged and re-raised with nothing to undo, since no account exists yet.
      made = provider.attr("user").attr("create")(py::arg("signing_key") = signing_key,
                                                  py::arg("derivation_key") = derivation_key);
    } catch (py::error_already_set& error) {
      LogError(bound, "Failed to create user.", error);
      throw;
    }
    // Logged in before the lockbox work, so the key file is stored for the new user and the
    // cleanup delete has a session user to remove.
    provider.attr("login")(py::arg("user") = made);
    made.attr("lockbox").attr("encrypt")(py::arg("password") = password,
                                         py::arg("passphrase") = passphrase);
    try {
      provider.attr("lockbox").attr("update_or_create")(
          made.attr("lockbox"), py::arg("reminder") = reminder, py::arg("passphrase") = passphrase);
    } catch (py::error_already_set& error) {
      LogError(bound, "Failed to create user key file.", error);
      // No account without its key file: remove it, inside this same scope.
      bound.module.attr("delete")();
      throw;
    }
    return made;
  });
  bound.log.Info("%s has been created.", user);
  return user;
}

void Delete(const Bound& bound) {
  py::object user;
  InScope(Get(bound), [&](const py::object& provider) {
    // The user is read inside the scope but held outside it, so the final log line can name it
    // after logout.
    user = provider.attr("session").attr("user");
    bound.log.Info("Deleting %s", user);
    provider.attr("user").attr("delete")(user);
    provider.attr("logout")();
    return py::none();
  });
  bound.log.Info("Deleted %s", user);
}

py::object GetBackupReminder(const Bound& bound, const py::object& user_id) {
  return InScope(Get(bound), [&](const py::object& provider) {
    py::object id = user_id;
    // Any falsy id (None, 0, "") falls back to the session user's id.
    if (!IsTrue(user_id)) {
      py::object user = provider.attr("session").attr("user");
      id = user.is_none() ? py::object(py::none()) : py::getattr(user, "id", py::none());
    }
    if (id.is_none()) Raise(PyExc_ValueError, kNoUserId);
    return provider.attr("user").attr("get_backup_reminder")(py::arg("user_id") = id);
  });
}

}  // namespace

void RegisterAccounts(py::module_& m) {
  auto bound = std::make_shared<Bound>();
  bound->keys = py::module_::import("vimzo.crypto.keys");
  bound->providers = py::module_::import("vimzo.providers");
  bound->module = m;
  py::module_ utils = py::module_::import("vimzo.utils");
  py::object is_password_valid = utils.attr("is_password_valid");
  py::object is_reminder_valid = utils.attr("is_reminder_valid");
  py::object is_passphrase_valid = utils.attr("is_passphrase_valid");
  py::module_ decorators = py::module_::import("vimzo.decorators");
  // Built once, with the module's logger, and applied to all four functions.
  py::object logged = decorators.attr("logged")(bound->log.object());
  py::object login_required = decorators.attr("login_required")();
  m.attr("log") = bound->log.object();
  m.attr("providers") = bound->providers;

  py::cpp_function create(
      [bound](const py::object& password, const py::object& reminder, const py::object& passphrase,
              const py::object& password_validator, const py::object& reminder_validator,
              const py::object& passphrase_validator) {
        return Create(*bound, password, reminder, passphrase, password_validator,
                      reminder_validator, passphrase_validator);
      },
      py::name("create"), py::scope(m), py::arg("password"), py::arg("reminder"),
      py::arg("passphrase"), py::arg("password_validator") = is_password_valid,
      py::arg("reminder_validator") = is_reminder_valid,
      py::arg("passphrase_validator") = is_passphrase_valid,
      "Creates an account with fresh keys, logs it in and stores its key file.");

  // Named delete_ because delete is a C++ keyword; it is published as `delete`.
  py::cpp_function delete_(
      [bound]() {
        Delete(*bound);
        return py::none();
      },
      py::name("delete"), py::scope(m),
      "Deletes the logged-in user's account and ends the session.");

  py::cpp_function get_backup_reminder(
      [bound](const py::object& user_id) { return GetBackupReminder(*bound, user_id); },
      py::name("get_backup_reminder"), py::scope(m), py::arg("user_id") = py::none(),
      "A user's passphrase reminder; the logged-in user's when no id is given.");

  py::cpp_function change_credentials(
      [bound](const py::object& password, const py::object& passphrase, const py::object& reminder,
              const py::object& password_validator, const py::object& reminder_validator,
              const py::object& passphrase_validator) {
        // Runs after the login_required check, since that wrapper is outside. The validators
        // themselves are left to the provider's change_credentials.
        CheckCredentials(*bound, password, passphrase, reminder);
        return InScope(Get(*bound), [&](const py::object& provider) {
          return provider.attr("user").attr("change_credentials")(
              py::arg("password") = password, py::arg("passphrase") = passphrase,
              py::arg("reminder") = reminder, py::arg("password_validator") = password_validator,
              py::arg("reminder_validator") = reminder_validator,
              py::arg("passphrase_validator") = passphrase_validator);
        });
      },
      py::name("change_credentials"), py::scope(m), py::arg("password"), py::arg("passphrase"),
      py::arg("reminder") = py::none(), py::arg("password_validator") = is_password_valid,
      py::arg("reminder_validator") = is_reminder_valid,
      py::arg("passphrase_validator") = is_passphrase_valid,
      "Changes the logged-in user's password, passphrase and reminder.");

  // create and change_credentials take the password and the passphrase: a
  // call that fits no signature is refused without quoting them.
  m.attr("create") = logged(WithoutArgumentEcho(create, m));
  // Create's cleanup goes through this wrapped form, so it is logged and login-gated too.
  m.attr("delete") = logged(login_required(delete_));
  m.attr("get_backup_reminder") = logged(get_backup_reminder);
  m.attr("change_credentials") = logged(login_required(WithoutArgumentEcho(change_credentials, m)));
}

}  // namespace vimzo::python::user
