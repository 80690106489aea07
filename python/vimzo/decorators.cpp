// Call wrappers that the public functions put around themselves when their
// modules load: a guard that refuses calls while nobody is logged in, and a
// DEBUG trace of calls and results switched on by the "vimzo" logger's own
// level.
//
// Decorators and wrappers are classes made by the host's type() with slots,
// so that they hold their function, provider and logger where the cycle
// collector sees them, and carry a `__dict__` for the identity that
// functools.update_wrapper copies onto them. Slots are data descriptors: the
// wrapped function's attributes, merged into that dict, never shadow them.
#include <pybind11/pybind11.h>

#include <utility>

#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/logging.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python::decorators {
namespace {

constexpr char kModule[] = "vimzo.decorators";
constexpr char kMustLogin[] = "Must login!";
constexpr char kSwitchLogger[] = "vimzo";

// f(*args, **kwargs) with the caller's own tuple and dict.
py::object CallThrough(const py::handle& f, const py::args& args, const py::kwargs& kwargs) {
  PyObject* result = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `from vimzo.providers import get`, at call time: a layer that lacks `get`
// is an ImportError, as the statement would raise.
py::object ImportProviderGet() {
  py::module_ providers = py::module_::import("vimzo.providers");
  if (!py::hasattr(providers, "get")) {
    Raise(PyExc_ImportError, "cannot import name 'get' from 'vimzo.providers'");
  }
  return providers.attr("get");
}

// `with get() as provider: session = provider.session`. An error inside the
// scope reaches the scope's exit and then the caller, unchanged.
py::object SessionOfActiveProvider() {
  py::object scope = ImportProviderGet()();
  py::object scope_type = py::type::of(scope);
  py::object exit = scope_type.attr("__exit__");
  py::object provider = scope_type.attr("__enter__")(scope);
  py::object session;
  try {
    session = provider.attr("session");
  } catch (py::error_already_set& e) {
    exit(scope, e.type(), e.value(), e.trace());
    throw;
  }
  exit(scope, py::none(), py::none(), py::none());
  return session;
}

// The wrapped function's name for the trace; a callable without one shows
// its text form, as the wrapper then has no name of its own either.
py::object NameOf(const py::handle& f) {
  if (py::hasattr(f, "__name__")) return f.attr("__name__");
  return py::reinterpret_borrow<py::object>(f);
}

// A wrapper for `f`: an instance of `cls` that takes over f's identity
// through the host's functools.update_wrapper, then keeps its own state.
py::object Wrap(const py::object& cls, const py::object& f, const char* slot,
                const py::object& value) {
  py::object wrapper = cls();
  py::module_::import("functools").attr("update_wrapper")(wrapper, f);
  wrapper.attr("_f") = f;
  wrapper.attr(slot) = value;
  return wrapper;
}

py::tuple Slots(const char* state) {
  return py::make_tuple("_f", state, "__dict__", "__weakref__");
}

py::object MakeClass(const char* name, const char* doc, py::tuple slots) {
  py::dict namespace_;
  namespace_["__slots__"] = std::move(slots);
  return MakeHostClass(name, HostType(&PyBaseObject_Type), kModule, doc, namespace_);
}

// A method of a host class; it needs the class to exist, to bind as one.
template <typename F, typename... Extra>
void SetMethod(const py::object& cls, const char* name, F&& fn, const Extra&... extra) {
  cls.attr(name) =
      py::cpp_function(std::forward<F>(fn), py::name(name), py::is_method(cls), extra...);
}

// Members shared by both wrapper classes: binding as a method, as the
// function they stand in for would, and a text form that names it.
void AddFunctionLikeMembers(const py::object& cls) {
  py::object method_type = py::module_::import("types").attr("MethodType");
  SetMethod(
      cls, "__get__",
      [method_type](const py::object& self, const py::object& instance, const py::object&) {
        return instance.is_none() ? self : method_type(self, instance);
      },
      py::arg("instance"), py::arg("owner") = py::none());
  SetMethod(cls, "__repr__", [](const py::object& self) {
    return py::str("<{} of {!r}>").format(py::type::of(self).attr("__name__"), self.attr("_f"));
  });
}

}  // namespace
}  // namespace vimzo::python::decorators

VIMZO_MODULE(decorators, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::decorators;
  m.doc() = "Call wrappers: a login guard and a DEBUG trace of calls and results.";

  py::object get_logger = py::module_::import("logging").attr("getLogger");

  // The guard.
  py::object guarded = MakeClass(
      "_Guarded", "Calls the wrapped function only while a user is logged in.", Slots("_provider"));
  AddFunctionLikeMembers(guarded);
  SetMethod(guarded, "__call__",
            [](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
              py::object provider = self.attr("_provider");
              py::object session = provider.is_none() ? SessionOfActiveProvider()
                                                      : py::object(provider.attr("session"));
              if (session.attr("user").is_none()) Raise(PyExc_RuntimeError, kMustLogin);
              return CallThrough(self.attr("_f"), args, kwargs);
            });

  py::object guard = MakeClass("_LoginGuard", "Wraps functions in the login guard of a provider.",
                               py::make_tuple("_provider"));
  SetMethod(
      guard, "__call__",
      [guarded](const py::object& self, const py::object& f) {
        return Wrap(guarded, f, "_provider", self.attr("_provider"));
      },
      py::arg("f"));

  // The trace.
  py::object joined = MakeClass(
      "_JoinedArguments",
      "Positional arguments joined by ',' in their text forms, built only when a record is "
      "formatted.",
      py::make_tuple("_args"));
  SetMethod(joined, "__str__", [](const py::object& self) {
    py::list texts;
    for (auto arg : py::tuple(self.attr("_args"))) texts.append(py::str(arg));
    return py::str(",").attr("join")(texts);
  });

  py::object traced = MakeClass(
      "_Traced", "Traces calls of the wrapped function and their results at DEBUG.", Slots("_log"));
  AddFunctionLikeMembers(traced);
  SetMethod(
      traced, "__call__",
      [get_logger, joined](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
        // Decided once, so that both lines of one call agree.
        const bool on = IsDebugLevel(get_logger(kSwitchLogger));
        py::object f = self.attr("_f");
        if (!on) return CallThrough(f, args, kwargs);

        py::object log = self.attr("_log");
        py::object name = NameOf(f);
        py::object positional = joined();
        positional.attr("_args") = args;
        log.attr("debug")("%s(%s, %s)", name, positional, kwargs);
        py::object result = CallThrough(f, args, kwargs);
        log.attr("debug")("%s(...) --> %s", name, result);
        return result;
      });

  py::object trace = MakeClass("_Trace", "Wraps functions in the DEBUG trace to one logger.",
                               py::make_tuple("_log"));
  SetMethod(
      trace, "__call__",
      [traced](const py::object& self, const py::object& f) {
        return Wrap(traced, f, "_log", self.attr("_log"));
      },
      py::arg("f"));

  m.def(
      "login_required",
      [guard](const py::object& provider) {
        py::object decorator = guard();
        decorator.attr("_provider") = provider;
        return decorator;
      },
      py::arg("provider") = py::none(),
      "A decorator whose wrapper raises RuntimeError('Must login!') while the provider's "
      "session has no user. With no provider, the active one is found at every call.");
  m.def(
      "logged",
      [trace](const py::object& log) {
        py::object decorator = trace();
        decorator.attr("_log") = log;
        return decorator;
      },
      py::arg("log"),
      "A decorator whose wrapper traces calls and results to `log` at DEBUG while the "
      "'vimzo' logger's own level is exactly DEBUG.");
}
