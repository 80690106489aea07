// The provider layer: the active provider and the scope that yields it. The
// provider configures the session and the server client, opens and stores
// key files (on the server and in the local store), manages accounts and
// reads other users' public keys.
#include <pybind11/pybind11.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/bytes.h"
#include "lib/codec/base64.h"
#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/logging.h"
#include "python/support/module.h"
#include "python/support/secret_arguments.h"

namespace py = pybind11;

namespace {

using vimzo::python::IsTrue;
using vimzo::python::Logger;
using vimzo::python::Raise;

constexpr char kModule[] = "vimzo.providers._provider";
constexpr char kLogger[] = "vimzo.providers";
constexpr char kDefaultServerUrl[] = "http://127.0.0.1:8750/";
constexpr char kMustLogin[] = "Must login!";
constexpr char kNoCredentials[] = "One of \"password\" or \"passphrase\" must be provided.";
constexpr char kNotEncrypted[] = "The key file must be encrypted before it is stored.";
constexpr char kOtherUsersKeyFile[] = "The key file belongs to another user.";

py::object Import(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// Looked up at every use: the server package loads the HTTP client, which
// code that only reads `session.user` must not wait for at import.
py::object Session() { return Import("vimzo.providers.server.session", "session"); }
py::object Client() { return py::module_::import("vimzo.providers.server.client"); }
py::object Uuid(const py::object& value) { return Import("vimzo.utils", "UUID")(value); }

// Where the local store keeps a user's key file.
py::bytes KeyFileSeed(const py::object& user_id) {
  return py::str("key-file:{}").format(py::str(user_id)).attr("encode")("utf-8");
}

// A refusal of the server as a typed error: the client's transient types for
// statuses worth retrying, else the HTTP error, both with the response.
[[noreturn]] void RaiseFor(const py::object& response) {
  py::object code = response.attr("status_code");
  py::object reason = response.attr("reason");
  try {
    py::object body = response.attr("json")();
    if (py::isinstance<py::dict>(body) && body.contains("error") &&
        PyUnicode_Check(py::object(body["error"]).ptr())) {
      reason = body["error"];
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
  }
  const int server_side = PyObject_RichCompareBool(code.ptr(), py::int_(500).ptr(), Py_GE);
  if (server_side < 0) throw py::error_already_set();
  const char* side = server_side == 1 ? "Server" : "Client";
  py::str message =
      py::str("{} {} Error: {} for url: {}").format(code, side, reason, response.attr("url"));
  py::object table = Client().attr("_retry_exceptions");
  py::object error_type = table.attr("get")(code, Import("vimzo.http", "HTTPError"));
  py::object error = py::isinstance<py::type>(error_type)
                         ? error_type(message, py::arg("response") = response)
                         : error_type;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The JSON body of an answer with status 200; any other status raises.
py::object Answer(const py::object& response) {
  if (!py::object(response.attr("status_code")).equal(py::int_(200))) RaiseFor(response);
  return response.attr("json")();
}

// answer[name], with a value error naming what the server left out.
py::object Member(const py::object& answer, const char* name, const char* route) {
  if (!py::isinstance<py::dict>(answer) || !answer.contains(name)) {
    Raise(PyExc_ValueError,
          std::string("The server's answer to ") + route + " has no \"" + name + "\".");
  }
  return answer[name];
}

py::str PublicPem(const py::object& key) {
  py::object der = Import("vimzo.crypto", "to_der_public")(key.attr("public"));
  std::string body = vimzo::python::Base64Text(der, "data");
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";
  return py::str(pem);
}

py::object Burrow(const py::object& provider) {
  return py::getattr(provider, "_burrow", py::none());
}

// The local copy of a user's key file, or None when there is none. A copy
// that cannot be read fails as one that does not open: `failure` keeps why.
py::object LocalKeyFile(const py::object& provider, const py::object& user_id,
                        std::optional<py::error_already_set>& failure) {
  py::object burrow = Burrow(provider);
  if (burrow.is_none()) return py::none();
  try {
    return burrow.attr("get")(py::arg("seed") = KeyFileSeed(user_id));
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_FileNotFoundError)) return py::none();
    if (!error.matches(PyExc_OSError)) throw;
    failure = error;
    return py::none();
  }
}

void StoreLocalKeyFile(const py::object& provider, const py::object& user_id,
                       const py::object& data) {
  py::object burrow = Burrow(provider);
  if (burrow.is_none()) return;
  burrow.attr("write_bytes")(data, py::arg("seed") = KeyFileSeed(user_id));
}

py::bytes ServerKeyFile(const py::object& user_id) {
  py::object answer = Answer(
      Client().attr("get")(py::str("users/{}/lockbox").format(user_id), py::arg("auth") = false));
  py::object text = Member(answer, "lockbox", "users/{id}/lockbox");
  const auto utf8 = vimzo::python::Utf8Text(text);
  if (!utf8) Raise(PyExc_ValueError, "The server's key file is not text.");
  vimzo::Bytes data = vimzo::codec::Base64Decode(*utf8);
  return vimzo::python::ToPyBytes(vimzo::ByteView(data));
}

// Opens a key file with the password or the hashed password and builds its
// user: the key ring loads and checks every key of the file before any of
// them signs. The sections carry no tag, so a changed file shows only here,
// as an error of the parse, the JSON, the key ring or a key; a file of
// another user is refused too.
py::object UserOfKeyFile(const py::object& id, const py::object& data, const py::object& secret) {
  py::object lockbox = Import("vimzo.crypto.lockbox", "Lockbox")(py::arg("enc_data") = data);
  lockbox.attr("decrypt")(secret);
  if (!py::object(lockbox.attr("user_id")).equal(id)) Raise(PyExc_ValueError, kOtherUsersKeyFile);
  return Import("vimzo.user", "User")(id, lockbox);
}

// The logged-in state of the session, put back when a login fails after the
// session took the new user in.
class SessionState {
 public:
  explicit SessionState(py::object session) : session_(std::move(session)) {
    for (const char* name : kNames) {
      kept_.push_back(py::hasattr(session_, name) ? std::optional(py::object(session_.attr(name)))
                                                  : std::nullopt);
    }
  }

  void Restore() const {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kept_[i]) {
        session_.attr(kNames[i]) = *kept_[i];
      } else if (py::hasattr(session_, kNames[i])) {
        py::delattr(session_, kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"user",        "token", "expires_at",
                                           "time_offset", "key",   "client"};
  py::object session_;
  std::vector<std::optional<py::object>> kept_;
};

// Logs the user of the server's copy in, then keeps that copy in the local
// store. A copy that cannot be written costs the cache only: the login
// stands, with a WARNING that names what failed. Any other failure puts the
// session back as it was.
void LogInFromServersCopy(const py::object& provider, const py::object& user,
                          const py::object& data, bool replaces_local) {
  py::object session = provider.attr("session");
  const SessionState before(session);
  session.attr("authenticate")(Client(), user);
  try {
    const Logger log(kLogger);
    try {
      StoreLocalKeyFile(provider, user.attr("id"), data);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_OSError)) throw;
      py::object value = error.value();
      py::object reason = value.attr("strerror");
      if (reason.is_none()) reason = py::str(value);
      log.Warning("Kept no local copy of the key file of %s (%s: %s).", user,
                  py::type::of(value).attr("__name__"), reason);
      return;
    }
    if (replaces_local) {
      log.Warning(
          "Local key file of %s was damaged or out of date; replaced it with the server's copy.",
          user);
    }
  } catch (...) {
    before.Restore();
    throw;
  }
}

// A login opens the local copy with the password when there is one. A copy
// that opens and builds is kept whatever the server says: its refusal is
// raised, since the server could lie to make the client take a copy of its
// choosing. Only a copy that fails to read, open or build gives way to the
// server's, which replaces it once it opened, built and logged in. The
// passphrase always opens the server's copy, whose rescue section is the
// current one.
py::object Login(const py::object& provider, const py::object& user_id, const py::object& password,
                 const py::object& passphrase, const py::object& user) {
  py::object session = provider.attr("session");
  if (!user.is_none()) {
    session.attr("authenticate")(Client(), user);
    return user;
  }
  if (password.is_none() && passphrase.is_none()) Raise(PyExc_ValueError, kNoCredentials);
  py::object id = Uuid(user_id);
  std::optional<py::error_already_set> local_failure;
  py::object local =
      password.is_none() ? py::object(py::none()) : LocalKeyFile(provider, id, local_failure);
  if (!local.is_none()) {
    py::object local_user;
    try {
      local_user = UserOfKeyFile(id, local, password);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      local_failure = error;
    }
    if (local_user) {
      session.attr("authenticate")(Client(), local_user);
      return local_user;
    }
  }
  py::bytes data = ServerKeyFile(id);
  // The same bytes fail the same way: no second key derivation.
  if (local_failure && !local.is_none() && data.equal(local)) throw *local_failure;
  py::object secret =
      password.is_none()
          ? py::object(Import("vimzo.crypto.lockbox", "Lockbox")(py::arg("enc_data") = data)
                           .attr("rescue")
                           .attr("get_password")(passphrase))
          : password;
  py::object new_user = UserOfKeyFile(id, data, secret);
  LogInFromServersCopy(provider, new_user, data, local_failure.has_value());
  return new_user;
}

void Initialize(const py::object& provider, const py::object& api_key, const py::object& app_name,
                const py::object& server_url, const py::object& root_dir) {
  provider.attr("session").attr("initialize")(api_key, server_url, app_name);
  Client().attr("configure")(server_url);
  py::object burrow = Import("vimzo.providers.ofs.burrow", "VimzoBurrow")();
  burrow.attr("ROOT_DIR") = root_dir;
  burrow.attr("initialize")();
  provider.attr("_burrow") = burrow;
}

// The logged-in user, or the guard's error.
py::object SessionUser(const py::object& provider) {
  py::object user = provider.attr("session").attr("user");
  if (user.is_none()) Raise(PyExc_RuntimeError, kMustLogin);
  return user;
}

// user.create: registers the two public keys; the new user's plain key file
// holds both private keys under the indexes the server gave them.
py::object CreateUser(const py::object& signing_key, const py::object& derivation_key) {
  py::dict body;
  body["signingKey"] = PublicPem(signing_key);
  body["derivationKey"] = PublicPem(derivation_key);
  py::object answer =
      Answer(Client().attr("post")("users", py::arg("json") = body, py::arg("auth") = false));
  py::object id = Uuid(Member(answer, "userId", "users"));
  py::object lockbox = Import("vimzo.crypto.lockbox", "Lockbox")(
      py::arg("signing_key") = signing_key, py::arg("derivation_key") = derivation_key,
      py::arg("user_id") = id);
  py::object data = lockbox.attr("_ptxt_data");
  const std::pair<const char*, const char*> kinds[] = {{"signingKeys", "signingKeyIndex"},
                                                       {"derivationKeys", "derivationKeyIndex"}};
  for (const auto& [kind, index_name] : kinds) {
    py::object index = answer.attr("get")(index_name, 0);
    if (!py::isinstance<py::int_>(index) || py::isinstance<py::bool_>(index)) {
      Raise(PyExc_ValueError,
            std::string("The server's \"") + index_name + "\" is not an integer.");
    }
    py::dict entries = data[kind];
    py::object entry = entries.attr("pop")("0");
    entry["index"] = index;
    entries[py::str(index)] = entry;
  }
  return Import("vimzo.user", "User")(id, lockbox);
}

void DeleteUser(const py::object& provider, const py::object& user) {
  py::object current = SessionUser(provider);
  // The server deletes the account that signs the request.
  if (!user.is(current)) Raise(PyExc_ValueError, "Only the logged-in user can be deleted.");
  Answer(Client().attr("delete")("users/me"));
  py::object burrow = Burrow(provider);
  if (burrow.is_none()) return;
  py::object path = burrow.attr("get_file_path")(KeyFileSeed(user.attr("id")));
  if (IsTrue(Import("os.path", "exists")(path))) {
    burrow.attr("delete")(py::arg("seed") = KeyFileSeed(user.attr("id")));
  }
}

py::object GetBackupReminder(const py::object& user_id) {
  if (user_id.is_none()) {
    Raise(PyExc_ValueError, "No currently authenticated user, user_id must be provided.");
  }
  py::object answer = Answer(Client().attr("get")(
      py::str("users/{}/reminder").format(Uuid(user_id)), py::arg("auth") = false));
  return Member(answer, "reminder", "users/{id}/reminder");
}

void Validate(const py::object& validator, const py::object& value, const char* message) {
  if (IsTrue(validator(value))) return;
  Logger("vimzo.user").Info(message);
  Raise(PyExc_ValueError, message);
}

// A plain key file of every key the ring holds, in ring order.
py::object PlainKeyFile(const py::object& user) {
  py::object ring = user.attr("keys");
  py::object to_pem = Import("vimzo.crypto", "to_pem_private");
  py::dict data;
  data["userId"] = py::str(user.attr("id"));
  for (const char* kind : {"derivationKeys", "signingKeys"}) {
    py::dict entries;
    for (auto item : py::object(ring[kind]).attr("values")()) {
      py::object key = py::reinterpret_borrow<py::object>(item);
      py::dict entry;
      entry["active"] = key.attr("active");
      entry["index"] = key.attr("index");
      entry["isPublic"] = false;
      entry["key"] = to_pem(key.attr("private")).attr("decode")("utf-8");
      entries[py::str(key.attr("index"))] = entry;
    }
    data[kind] = entries;
  }
  py::object first_auth = ring.attr("get_first_valid")("signingKeys");
  py::object first_derivation = ring.attr("get_first_valid")("derivationKeys");
  if (first_auth.is_none() || first_derivation.is_none()) {
    Raise(PyExc_ValueError, "The user has no active key of each kind.");
  }
  py::object lockbox = Import("vimzo.crypto.lockbox", "Lockbox")(
      py::arg("signing_key") = first_auth, py::arg("derivation_key") = first_derivation,
      py::arg("user_id") = user.attr("id"));
  lockbox.attr("_ptxt_data") = data;
  return lockbox;
}

void ChangeCredentials(const py::object& provider, const py::object& password,
                       const py::object& passphrase, const py::object& reminder,
                       const py::object& password_validator, const py::object& reminder_validator,
                       const py::object& passphrase_validator) {
  Validate(password_validator, password, "password does not meet complexity requirements.");
  Validate(passphrase_validator, passphrase, "passphrase does not meet complexity requirements.");
  // No reminder keeps the stored one.
  if (!reminder.is_none()) {
    Validate(reminder_validator, reminder, "reminder does not meet complexity requirements.");
  }
  py::object user = SessionUser(provider);
  py::object lockbox = PlainKeyFile(user);
  lockbox.attr("encrypt")(py::arg("password") = password, py::arg("passphrase") = passphrase);
  provider.attr("lockbox").attr("update_or_create")(lockbox, py::arg("reminder") = reminder,
                                                    py::arg("passphrase") = passphrase);
  // Only once stored does the user hold the new file; the keys are the same.
  user.attr("_lockbox") = lockbox;
}

// The passphrase stays here: the rescue section already holds what it opens.
py::object UpdateOrCreateKeyFile(const py::object& provider, const py::object& lockbox,
                                 const py::object& reminder) {
  if (!IsTrue(lockbox.attr("encrypted"))) Raise(PyExc_ValueError, kNotEncrypted);
  py::object data = lockbox.attr("data");
  py::dict body;
  body["lockbox"] = vimzo::python::Base64Text(data, "data");
  body["reminder"] = reminder;
  py::object answer = Answer(Client().attr("put")("users/me/lockbox", py::arg("json") = body));
  py::object user = provider.attr("session").attr("user");
  if (!user.is_none()) StoreLocalKeyFile(provider, user.attr("id"), data);
  return Member(answer, "created", "users/me/lockbox");
}

// keys.get: the server's public-key records of a user, as a KeyRing.
py::object GetKeys(const py::object& user_id) {
  py::object id = Uuid(user_id);
  py::object answer = Answer(Client().attr("get")(py::str("users/{}/keys").format(id)));
  py::object records = Member(answer, "keys", "users/{id}/keys");
  if (!py::isinstance<py::list>(records)) {
    Raise(PyExc_ValueError, "The server's public-key records are not a list.");
  }
  py::object keys = py::module_::import("vimzo.crypto.keys");
  if (py::len(records) == 0) {
    return keys.attr("KeyRing")(py::arg("pub_keys") = py::list(), py::arg("user_id") = id);
  }
  py::object source_type = Import("types", "SimpleNamespace");
  py::list sources;
  for (auto record : records) {
    if (!py::isinstance<py::dict>(record)) {
      Raise(PyExc_ValueError, "A public-key record of the server is not an object.");
    }
    py::dict fields = py::reinterpret_borrow<py::dict>(record);
    for (const char* name : {"index", "active", "pubKey", "keyType"}) {
      if (!fields.contains(name)) {
        Raise(PyExc_ValueError,
              std::string("A public-key record of the server has no \"") + name + "\".");
      }
    }
    sources.append(source_type(py::arg("index") = fields["index"],
                               py::arg("active") = fields["active"],
                               py::arg("pub_key") = fields["pubKey"],
                               py::arg("key_type") = fields["keyType"], py::arg("user_id") = id));
  }
  py::object result = keys.attr("KeyRingSchema")(py::arg("many") = true).attr("load")(sources);
  // The schema facility hands back either the ring or a result wrapping it.
  if (py::isinstance(result, keys.attr("KeyRing"))) return result;
  py::object errors = result.attr("errors");
  if (IsTrue(errors)) {
    Raise(PyExc_ValueError,
          py::str("The server's public-key records did not load: {!r}").format(errors));
  }
  return result.attr("data");
}

// A plain class made by the host's type(), whose instances keep members in
// their __dict__ (so the back-references below are collectable).
py::object Class(const char* name, const char* doc) {
  return vimzo::python::MakeHostClass(name, vimzo::python::HostType(&PyBaseObject_Type), kModule,
                                      doc);
}

template <typename F, typename... Extra>
void Method(const py::object& cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) =
      py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

// A method that takes a password or passphrase: a call that fits no
// signature is refused without quoting its arguments.
template <typename F, typename... Extra>
void SecretMethod(const py::object& cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = vimzo::python::MethodWithoutArgumentEcho(
      py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...), cls);
}

}  // namespace

VIMZO_MODULE(_provider, m) {
  m.doc() = "The active provider and its scope.";
  m.attr("DEFAULT_SERVER_URL") = kDefaultServerUrl;

  py::object user_service = Class("UserService", "Accounts on the server application.");
  Method(
      user_service, "create",
      [](const py::object&, const py::object& signing_key, const py::object& derivation_key) {
        return CreateUser(signing_key, derivation_key);
      },
      py::kw_only(), py::arg("signing_key"), py::arg("derivation_key"),
      "Registers a user's two public keys; the new User holds a plain key file.");
  Method(
      user_service, "delete",
      [](const py::object& self, const py::object& user) {
        DeleteUser(self.attr("_provider"), user);
      },
      py::arg("user"), "Deletes the logged-in user's account and local key file.");
  Method(
      user_service, "get_backup_reminder",
      [](const py::object&, const py::object& user_id) { return GetBackupReminder(user_id); },
      py::kw_only(), py::arg("user_id") = py::none(), "A user's passphrase reminder.");
  SecretMethod(
      user_service, "change_credentials",
      [](const py::object& self, const py::object& password, const py::object& passphrase,
         const py::object& reminder, const py::object& password_validator,
         const py::object& reminder_validator, const py::object& passphrase_validator) {
        ChangeCredentials(self.attr("_provider"), password, passphrase, reminder,
                          password_validator, reminder_validator, passphrase_validator);
      },
      py::kw_only(), py::arg("password"), py::arg("passphrase"), py::arg("reminder") = py::none(),
      py::arg("password_validator"), py::arg("reminder_validator"), py::arg("passphrase_validator"),
      "Checks the new credentials, then stores the key file encrypted under them.");

  py::object lockbox_service = Class("LockboxService", "Users' key files.");
  SecretMethod(
      lockbox_service, "update_or_create",
      [](const py::object& self, const py::object& lockbox, const py::object& reminder,
         const py::object&) {
        return UpdateOrCreateKeyFile(self.attr("_provider"), lockbox, reminder);
      },
      py::arg("lockbox"), py::kw_only(), py::arg("reminder") = py::none(),
      py::arg("passphrase") = py::none(),
      "Stores the logged-in user's encrypted key file and reminder; True when it is the first.");

  py::object key_service = Class("KeyService", "Users' public keys.");
  Method(
      key_service, "get",
      [](const py::object&, const py::object& user_id) { return GetKeys(user_id); },
      py::arg("user_id"), "A user's public keys as a KeyRing.");

  py::object provider = Class("Provider", "The server provider with its local store.");
  // Not named "__init__": pybind11 would take it for a constructor of its own.
  provider.attr("__init__") = py::cpp_function(
      [user_service, lockbox_service, key_service](const py::object& self) {
        for (const auto& [name, cls] :
             {std::pair{"user", user_service}, std::pair{"lockbox", lockbox_service},
              std::pair{"keys", key_service}}) {
          py::object service = cls();
          service.attr("_provider") = self;
          self.attr(name) = service;
        }
        self.attr("_burrow") = py::none();
      },
      py::name("_init"), py::is_method(provider));
  provider.attr("session") = vimzo::python::HostType(&PyProperty_Type)(
      py::cpp_function([](const py::object&) { return Session(); }), py::none(), py::none(),
      "The process's one server session.");
  Method(
      provider, "initialize",
      [](const py::object& self, const py::object& api_key, const py::object& app_name,
         const py::object& server_url,
         const py::object& root_dir) { Initialize(self, api_key, app_name, server_url, root_dir); },
      py::arg("api_key"), py::kw_only(), py::arg("app_name") = py::none(),
      py::arg("server_url") = kDefaultServerUrl, py::arg("root_dir") = ".",
      "Configures the session, the server client and the local store.");
  SecretMethod(
      provider, "login",
      [](const py::object& self, const py::object& user_id, const py::object& password,
         const py::object& passphrase,
         const py::object& user) { return Login(self, user_id, password, passphrase, user); },
      py::arg("user_id") = py::none(), py::kw_only(), py::arg("password") = py::none(),
      py::arg("passphrase") = py::none(), py::arg("user") = py::none(),
      "Opens the user's key file and logs the user in; or logs a ready `user` in.");
  Method(
      provider, "logout", [](const py::object& self) { self.attr("session").attr("logout")(); },
      "Ends the session's login.");

  // The scope of one use of the provider. Holding no resource, it nests
  // freely on one thread and lets every error through. The provider it
  // yields is kept in its __dict__, where the cycle collector sees it.
  py::object scope = Class("Scope", "One use of the provider: entering it yields the provider.");
  Method(scope, "__enter__",
         [](const py::object& self) -> py::object { return self.attr("_provider"); });
  Method(scope, "__exit__",
         [](const py::object&, const py::object&, const py::object&, const py::object&) {
           return false;
         });
  m.attr("Scope") = scope;

  m.attr("UserService") = user_service;
  m.attr("LockboxService") = lockbox_service;
  m.attr("KeyService") = key_service;
  m.attr("Provider") = provider;
  m.attr("active") = provider();

  m.def(
      "get",
      [m, scope]() {
        py::object made = scope();
        made.attr("_provider") = m.attr("active");
        return made;
      },
      "A scope whose entry yields the active provider.");
}
