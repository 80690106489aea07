// The process's one authenticated session with the server application: the
// signed-time login, per-request Basic credentials signed by the key that
// logged in, and the headers every request carries.
#include <pybind11/pybind11.h>

#include <string>

#include "python/support/buffers.h"
#include "python/support/checks.h"
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/iso_time.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

using vimzo::python::Base64Text;
using vimzo::python::IsTrue;
using vimzo::python::Logger;
using vimzo::python::Raise;

constexpr char kModule[] = "vimzo.providers.server.session";
constexpr char kBadUrl[] = "server_url is not a valid url.";
constexpr char kNoUser[] = "Need to pass a user if authenticating for the first time.";
// Every answer of the server application is a small JSON document; this bound
// only keeps a hostile or broken server from making the process hold more.
constexpr long long kAnswerLimit = 64LL << 20;

// Host objects bound once at load.
struct Bound {
  Logger log{kModule};
  py::object base;       // vimzo.http.Session
  py::object auth_kind;  // KeyType.AUTH
  py::object crypto;     // the crypto entry; its ecdsa is read at each signing
  py::object datetime;   // datetime.datetime
  py::object utc;        // datetime.timezone.utc
  py::object uuid4;      // uuid.uuid4
  py::object urlparse;   // urllib.parse.urlparse
};

// Aware UTC time, so it can be compared with `expires_at` and subtracted from server times, which
// ParseTime also makes aware; mixing naive and aware datetimes would raise TypeError.
py::object Now(const Bound& bound) { return bound.datetime.attr("now")(bound.utc); }

// Server date-time text; a text without a zone counts as UTC.
py::object ParseTime(const Bound& bound, const py::object& text, const char* what) {
  // A value that Utf8Text cannot give as UTF-8 text becomes a ValueError naming `what`, not the
  // error of the parser.
  const auto utf8 = vimzo::python::Utf8Text(text);
  if (!utf8) Raise(PyExc_ValueError, std::string(what) + " is not ISO 8601 text.");
  py::object parsed = vimzo::python::FromIsoText(bound.datetime, *utf8);
  return vimzo::python::UtcWhenNaive(parsed, bound.utc);
}

// Signs `data` with the private half of `key`, using the ECDSA algorithm object. The same routine
// signs both the login challenge and each request's credential.
py::bytes Sign(const Bound& bound, const py::object& key, const py::bytes& data) {
  py::object algorithm = bound.crypto.attr("ecdsa").attr("ECDSA");
  return key.attr("private").attr("sign")(data, algorithm);
}

py::bytes Utf8(const py::object& text) { return text.attr("encode")("utf-8"); }

// `api_key` and `app_name` are stored before the URL is tested, so they stay set even when the
// test raises. `server_url` itself is only parsed, never kept. Only a value that urlparse rejects
// fails, and any such error becomes a warning and a ValueError.
void Initialize(const Bound& bound, const py::object& self, const py::object& api_key,
                const py::object& server_url, const py::object& app_name) {
  self.attr("api_key") = api_key;
  self.attr("app_name") = app_name;
  try {
    bound.urlparse(server_url);
  } catch (py::error_already_set&) {
    bound.log.Warning(kBadUrl);
    Raise(PyExc_ValueError, kBadUrl);
  }
}

// Logout clears `user` but not `expires_at`, so the first test is what makes a logged-out session
// unauthenticated.
bool Authenticated(const Bound& bound, const py::object& self) {
  if (self.attr("user").is_none()) return false;
  py::object token = self.attr("token");
  if (!PyUnicode_Check(token.ptr()) || py::len(token) == 0) return false;
  return py::object(self.attr("expires_at")) > Now(bound);
}

void Authenticate(const Bound& bound, const py::object& self, const py::object& client,
                  const py::object& user) {
  py::object current = self.attr("user");
  // With no user given, the session's own user logs in again. With neither, nothing can be tried.
  if (user.is_none() && current.is_none()) {
    bound.log.Warning(kNoUser);
    Raise(PyExc_ValueError, kNoUser);
  }
  // Kept before any attempt, so GetAuth's later re-login uses this client even when this login
  // fails.
  self.attr("client") = client;
  py::object target = user.is_none() ? current : user;
  py::object keys = target.attr("keys")[bound.auth_kind];
  py::str user_id(target.attr("id"));
  // Active AUTH keys are tried in the mapping's order. The first whose login answer holds a token
  // wins, and the rest are not tried.
  for (auto item : keys.attr("values")()) {
    py::object key = py::reinterpret_borrow<py::object>(item);
    if (!IsTrue(key.attr("active"))) continue;
    // A fresh challenge per key; the offset kept is that of the login that
    // succeeds.
    py::object time_text =
        client.attr("get")("time", py::arg("auth") = false).attr("json")()["time"];
    py::object server_time = ParseTime(bound, time_text, "The server time");
    // Local minus server time, for example local 12:00:05 against server 12:00:00 gives +5 s.
    // GetAuth subtracts it to stamp credentials in server time.
    py::object offset = Now(bound) - server_time;
    // The signature covers the UTF-8 bytes of the time text exactly as the server sent it, not the
    // parsed value.
    py::str verification = Base64Text(Sign(bound, key, Utf8(time_text)), "signature");

    py::dict params;
    params["userId"] = user_id;
    params["authKeyIndex"] = key.attr("index");
    params["challenge"] = time_text;
    params["verification"] = verification;
    py::object answer =
        client.attr("get")("login", py::arg("params") = params, py::arg("auth") = false)
            .attr("json")();
    // A missing "token" moves on to the next key, while an error from the containment test
    // propagates.
    const int has_token = PySequence_Contains(answer.ptr(), py::str("token").ptr());
    if (has_token < 0) throw py::error_already_set();
    if (has_token == 0) continue;
    // Everything is read before anything is kept, so a bad expiry leaves the
    // earlier login whole.
    py::object token = answer["token"];
    py::object expires_at = ParseTime(bound, answer["expiration"], "The token expiration");
    self.attr("token") = token;
    self.attr("expires_at") = expires_at;
    self.attr("user") = target;
    self.attr("time_offset") = offset;
    self.attr("key") = key;
    return;
  }
  // Reached when no active key yields a token, including when the user has no AUTH keys. Only
  // `client` has changed.
  py::object message = py::str("Unable to authenticate {}").format(target);
  bound.log.Warning("%s", message);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

py::tuple GetAuth(const Bound& bound, const py::object& self, const py::object& req_id) {
  // Called through the attributes, so overrides apply, and with no user, so the current user logs
  // in again.
  if (!IsTrue(self.attr("authenticated")())) {
    self.attr("authenticate")(self.attr("client"));
  }
  // Example: with now 12:00:05 and an offset of 5 s, the credential carries 12:00:00 in isoformat.
  py::object credential_time = Now(bound) - self.attr("time_offset");
  py::str time_text = credential_time.attr("isoformat")();
  // The token is a credential: its errors never quote it.
  py::object token_text = self.attr("token");
  const auto token = vimzo::python::Utf8Text(token_text);
  if (!token) Raise(PyExc_ValueError, "The session token is not valid text.");
  std::string user_name(*token);
  user_name += ',';
  // The user name is "<token>,<base64 of the time text>". Both the Basic user name and the signed
  // data start with it.
  user_name += Base64Text(Utf8(time_text), "time").cast<std::string>();
  py::bytes user_bytes(user_name);
  if (!PyUnicode_Check(req_id.ptr())) Raise(PyExc_TypeError, "req_id must be str");
  // The signature binds the token, the time and this request's id, so the password fits only the
  // request whose X-Request-Id it was made for.
  std::string signed_data = user_name + std::string(py::str(req_id));
  py::bytes signature = Sign(bound, self.attr("key"), py::bytes(signed_data));
  // Both tuple members are bytes: the user name as raw UTF-8 and the password as the base64 text
  // of the signature.
  py::bytes password(Base64Text(signature, "signature").cast<std::string>());
  return py::make_tuple(user_bytes, password);
}

py::object Request(const Bound& bound, const py::object& self, const py::object& method,
                   const py::object& url, py::kwargs kwargs) {
  // The headers and credentials are for the server application alone, and a
  // redirect would send them on: the session follows none. Refused before a
  // request or a login is made.
  if (kwargs.contains("allow_redirects") && IsTrue(kwargs["allow_redirects"])) {
    Raise(PyExc_ValueError,
          "allow_redirects=True is refused: the server session follows no redirects, since its "
          "headers and signed credentials are meant for the server application alone");
  }
  bool auth = true;
  // `auth` is removed so only the credential tuple, or nothing, reaches the base request.
  if (kwargs.contains("auth")) {
    auth = IsTrue(kwargs["auth"]);
    PyDict_DelItemString(kwargs.ptr(), "auth");
  }
  // A fresh id for each request, sent as X-Request-Id and signed into the password.
  py::str req_id(bound.uuid4());

  py::dict headers;
  headers["X-Vimzo-Api-Key"] = self.attr("api_key");
  headers["X-Request-Id"] = req_id;
  // The default None covers an instance on which `app_name` was never set.
  py::object app_name = py::getattr(self, "app_name", py::none());
  // Only non-empty text adds the header; None, "" or a non-str value are left out.
  if (PyUnicode_Check(app_name.ptr()) && py::len(app_name) > 0) {
    headers["X-Vimzo-App-Name"] = app_name;
  }
  // May log in first, through GetAuth, and those login requests go out with auth=False.
  if (auth) kwargs["auth"] = self.attr("_get_auth")(req_id);

  // Used only for the debug line: an absent argument logs as None.
  auto argument = [&kwargs](const char* name) -> py::object {
    return kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
  };
  if (!PyUnicode_Check(method.ptr())) Raise(PyExc_TypeError, "method must be str");
  bound.log.Debug("%s %s %r %r %r %r", method.attr("upper")(), url, headers, argument("params"),
                  argument("json"), argument("data"));
  // Caller headers are refused rather than merged, so the session's headers cannot be replaced.
  if (kwargs.contains("headers")) {
    Raise(PyExc_TypeError, "request() got multiple values for keyword argument 'headers'");
  }
  kwargs["headers"] = headers;
  kwargs["allow_redirects"] = false;
  // The base class's request is called with `self`, so this override is not re-entered.
  py::object response = bound.base.attr("request")(self, method, url, **kwargs);
  if (py::object(response.attr("status_code")).equal(py::int_(200))) {
    // A 200 answer's body is parsed as JSON for the log, so a 200 whose body is not JSON raises
    // here.
    py::object body = response.attr("json")();
    bound.log.Debug("%r %r", response, body);
  } else {
    bound.log.Debug("%r", response);
  }
  return response;
}

// `api_key`, `app_name`, `client` and `expires_at` are kept. With `user` None, Authenticated is
// false anyway.
void Logout(const py::object& self) {
  self.attr("user") = py::none();
  self.attr("token") = py::none();
  self.attr("key") = py::none();
  self.attr("time_offset") = py::none();
}

}  // namespace

VIMZO_MODULE(session, m) {
  using namespace vimzo::python;
  m.doc() = "The authenticated session with the server application.";

  // Shared by every method's lambda, so the bound objects live as long as the class's functions.
  auto bound = std::make_shared<Bound>();
  bound->base = py::module_::import("vimzo.http").attr("Session");
  bound->auth_kind = py::module_::import("vimzo.crypto.keys").attr("KeyType").attr("AUTH");
  bound->crypto = py::module_::import("vimzo.crypto");
  py::module_ datetime = py::module_::import("datetime");
  bound->datetime = datetime.attr("datetime");
  bound->utc = datetime.attr("timezone").attr("utc");
  bound->uuid4 = py::module_::import("uuid").attr("uuid4");
  bound->urlparse = py::module_::import("urllib.parse").attr("urlparse");
  m.attr("log") = bound->log.object();

  py::object cls = MakeHostClass(
      "VimzoSession", bound->base, kModule,
      "The logged-in state toward the server application, and the HTTP session through "
      "which every request to it passes.");

  // 64 MiB (67108864 bytes) as a class attribute, so every instance has it unless one sets its
  // own.
  cls.attr("body_limit") = py::int_(kAnswerLimit);

  // Every attribute the other methods read exists from the start. Authenticated and GetAuth then
  // see None rather than raising AttributeError before a login.
  cls.attr("__init__") = py::cpp_function(
      [bound](const py::object& self) {
        bound->base.attr("__init__")(self);
        self.attr("user") = py::none();
        self.attr("api_key") = py::none();
        self.attr("token") = py::none();
        self.attr("key") = py::none();
        self.attr("time_offset") = py::none();
        self.attr("client") = py::none();
        // Read by every request, also one made before initialize.
        self.attr("app_name") = py::none();
        self.attr("expires_at") = py::none();
      },
      py::name("_init"), py::is_method(cls));

  cls.attr("initialize") = py::cpp_function(
      [bound](const py::object& self, const py::object& api_key, const py::object& server_url,
              const py::object& app_name) {
        Initialize(*bound, self, api_key, server_url, app_name);
      },
      py::name("initialize"), py::is_method(cls), py::arg("api_key"), py::arg("server_url"),
      py::arg("app_name") = py::none(),
      "Keeps the API key and application name and tests the server URL.");

  cls.attr("authenticate") = py::cpp_function(
      [bound](const py::object& self, const py::object& client, const py::object& user) {
        Authenticate(*bound, self, client, user);
      },
      py::name("authenticate"), py::is_method(cls), py::arg("client"), py::arg("user") = py::none(),
      "Logs `user` in through `client` (or the session's own user again).");

  cls.attr("authenticated") =
      py::cpp_function([bound](const py::object& self) { return Authenticated(*bound, self); },
                       py::name("authenticated"), py::is_method(cls),
                       "Whether a user holds a token that has not expired by the local clock.");

  cls.attr("_get_auth") =
      py::cpp_function([bound](const py::object& self,
                               const py::object& req_id) { return GetAuth(*bound, self, req_id); },
                       py::name("_get_auth"), py::is_method(cls), py::arg("req_id"),
                       "The (user name, password) Basic credentials for one request.");

  cls.attr("request") = py::cpp_function(
      [bound](const py::object& self, const py::object& method, const py::object& url,
              py::kwargs kwargs) { return Request(*bound, self, method, url, std::move(kwargs)); },
      py::name("request"), py::is_method(cls), py::arg("method"), py::arg("url"),
      "Sends one request with the session's headers and, unless auth is false, its "
      "credentials.");

  cls.attr("logout") =
      py::cpp_function([](const py::object& self) { Logout(self); }, py::name("logout"),
                       py::is_method(cls), "Forgets the user, token, key and clock offset.");

  m.attr("VimzoSession") = cls;
  // The process's single shared instance, created as the module loads.
  m.attr("session") = cls();
}
