// Call wrappers that the public functions put around themselves when their
// modules load: a guard that refuses calls while nobody is logged in, and a
// DEBUG trace of calls and results switched on by the "vimzo" logger's own
// level.
//
// The wrappers stand in for every call of a public function, so they are
// types of their own whose call slot takes the caller's argument tuple and
// dict as they come, without a binding layer in between. They hold the
// wrapped function and their provider or logger in C members that the cycle
// collector visits, where the wrapped function's attributes, which
// functools.update_wrapper merges into the wrapper's `__dict__`, cannot
// shadow them.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/support/logging.h"
#include "python/support/module.h"
#include "python/support/provider_scope.h"

namespace py = pybind11;

namespace vimzo::python::decorators {
namespace {

constexpr char kMustLogin[] = "Must login!";
constexpr char kSwitchLogger[] = "vimzo";

// What the call slots use at every call, made once at load and kept for the
// life of the process.
struct Shared {
  PyObject* get_logger;    // logging.getLogger
  PyObject* switch_name;   // "vimzo"
  PyObject* session_name;  // "session"
  PyObject* user_name;     // "user"
  PyObject* joined_type;   // _JoinedArguments
};
Shared shared;

struct Wrapper {
  PyObject_HEAD PyObject* f;
  // The guard's provider (None for the active one), or the trace's logger.
  PyObject* state;
  PyObject* dict;
  PyObject* weakrefs;
};

// Runs `body`, turning a C++ exception into the pending Python error.
template <typename F>
PyObject* Guarded(F body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

py::object CallThrough(const py::handle& f, PyObject* args, PyObject* kwargs) {
  PyObject* result = PyObject_Call(f.ptr(), args, kwargs);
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

// `with get() as provider: session = provider.session`.
py::object SessionOfActiveProvider() {
  return InScope(ImportProviderGet(), [](const py::object& provider) {
    return py::object(provider.attr(shared.session_name));
  });
}

bool IsWrapperBuilt(Wrapper* self) {
  if (self->f != nullptr) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object was never initialized", Py_TYPE(self)->tp_name);
  return false;
}

PyObject* GuardCall(PyObject* self_object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  if (!IsWrapperBuilt(self)) return nullptr;
  return Guarded([&]() -> PyObject* {
    py::handle provider(self->state);
    py::object session = provider.is_none() ? SessionOfActiveProvider()
                                            : py::object(provider.attr(shared.session_name));
    if (py::object(session.attr(shared.user_name)).is_none()) {
      Raise(PyExc_RuntimeError, kMustLogin);
    }
    return CallThrough(self->f, args, kwargs).release().ptr();
  });
}

// The wrapped function's name for the trace; a callable without one shows
// its text form, as the wrapper then has no name of its own either.
py::object NameOf(const py::handle& f) {
  if (py::hasattr(f, "__name__")) return f.attr("__name__");
  return py::reinterpret_borrow<py::object>(f);
}

PyObject* TraceCall(PyObject* self_object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  if (!IsWrapperBuilt(self)) return nullptr;
  return Guarded([&]() -> PyObject* {
    // Decided once, so that both lines of one call agree.
    PyObject* logger = PyObject_CallFunctionObjArgs(shared.get_logger, shared.switch_name, nullptr);
    if (logger == nullptr) throw py::error_already_set();
    const bool on = IsDebugLevel(py::reinterpret_steal<py::object>(logger));
    if (!on) return CallThrough(self->f, args, kwargs).release().ptr();

    py::handle log(self->state);
    py::object name = NameOf(self->f);
    py::object positional = py::handle(shared.joined_type)();
    positional.attr("_args") = py::handle(args);
    // A copy: `f(**d)` hands the caller's own dict to the call slot, and the
    // record may be formatted after the caller has changed it.
    py::object named =
        kwargs != nullptr ? py::reinterpret_steal<py::object>(PyDict_Copy(kwargs)) : py::dict();
    if (!named) throw py::error_already_set();
    log.attr("debug")("%s(%s, %s)", name, positional, named);
    py::object result = CallThrough(self->f, args, kwargs);
    log.attr("debug")("%s(...) --> %s", name, result);
    return result.release().ptr();
  });
}

// Binds as a method, as the function it stands in for would.
PyObject* WrapperGet(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

PyObject* WrapperRepr(PyObject* self_object) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  if (!IsWrapperBuilt(self)) return nullptr;
  return PyUnicode_FromFormat("<%s of %R>", Py_TYPE(self)->tp_name, self->f);
}

int WrapperTraverse(PyObject* self_object, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  Py_VISIT(self->f);
  Py_VISIT(self->state);
  Py_VISIT(self->dict);
  return 0;
}

int WrapperClear(PyObject* self_object) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  Py_CLEAR(self->f);
  Py_CLEAR(self->state);
  Py_CLEAR(self->dict);
  return 0;
}

void WrapperDealloc(PyObject* self_object) {
  auto* self = reinterpret_cast<Wrapper*>(self_object);
  PyObject_GC_UnTrack(self_object);
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(self_object);
  WrapperClear(self_object);
  Py_TYPE(self_object)->tp_free(self_object);
}

PyGetSetDef wrapper_getset[] = {{const_cast<char*>("__dict__"), PyObject_GenericGetDict,
                                 PyObject_GenericSetDict, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject guard_type{};
PyTypeObject trace_type{};

void ReadyWrapperType(PyTypeObject& type, const char* name, const char* doc, ternaryfunc call) {
  type.ob_base.ob_base.ob_refcnt = 1;
  type.tp_name = name;
  type.tp_basicsize = sizeof(Wrapper);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = doc;
  type.tp_call = call;
  type.tp_descr_get = WrapperGet;
  type.tp_repr = WrapperRepr;
  type.tp_traverse = WrapperTraverse;
  type.tp_clear = WrapperClear;
  type.tp_dealloc = WrapperDealloc;
  type.tp_getset = wrapper_getset;
  type.tp_dictoffset = offsetof(Wrapper, dict);
  type.tp_weaklistoffset = offsetof(Wrapper, weakrefs);
  if (PyType_Ready(&type) < 0) throw py::error_already_set();
}

// A wrapper of `type` for `f`: it takes over f's identity through the host's
// functools.update_wrapper, then keeps its own state.
py::object Wrap(PyTypeObject& type, const py::object& f, const py::object& state) {
  PyObject* made = type.tp_alloc(&type, 0);
  if (made == nullptr) throw py::error_already_set();
  py::object wrapper = py::reinterpret_steal<py::object>(made);
  auto* self = reinterpret_cast<Wrapper*>(made);
  self->f = f.inc_ref().ptr();
  self->state = state.inc_ref().ptr();
  py::module_::import("functools").attr("update_wrapper")(wrapper, f);
  return wrapper;
}

template <typename F, typename... Extra>
void SetMethod(const py::object& cls, const char* name, F&& fn, const Extra&... extra) {
  cls.attr(name) =
      py::cpp_function(std::forward<F>(fn), py::name(name), py::is_method(cls), extra...);
}

// A decorator class: its instances keep a provider or a logger and wrap the
// functions they are given in wrappers of `type`.
py::object MakeDecoratorClass(const char* name, const char* doc, PyTypeObject& type) {
  py::dict namespace_;
  namespace_["__slots__"] = py::make_tuple("_state");
  py::object cls =
      MakeHostClass(name, HostType(&PyBaseObject_Type), "vimzo.decorators", doc, namespace_);
  PyTypeObject* wrapper_type = &type;
  SetMethod(
      cls, "__call__",
      [wrapper_type](const py::object& self, const py::object& f) {
        return Wrap(*wrapper_type, f, self.attr("_state"));
      },
      py::arg("f"));
  return cls;
}

}  // namespace
}  // namespace vimzo::python::decorators

VIMZO_MODULE(decorators, m) {
  using namespace vimzo::python;
  using namespace vimzo::python::decorators;
  m.doc() = "Call wrappers: a login guard and a DEBUG trace of calls and results.";

  ReadyWrapperType(guard_type, "vimzo.decorators._Guarded",
                   "Calls the wrapped function only while a user is logged in.", GuardCall);
  ReadyWrapperType(trace_type, "vimzo.decorators._Traced",
                   "Traces calls of the wrapped function and their results at DEBUG.", TraceCall);
  m.attr("_Guarded") = HostType(&guard_type);
  m.attr("_Traced") = HostType(&trace_type);

  py::dict joined_ns;
  joined_ns["__slots__"] = py::make_tuple("_args");
  py::object joined = MakeHostClass(
      "_JoinedArguments", HostType(&PyBaseObject_Type), "vimzo.decorators",
      "Positional arguments joined by ',' in their text forms, built only when a record is "
      "formatted.",
      joined_ns);
  SetMethod(joined, "__str__", [](const py::object& self) {
    py::list texts;
    for (auto arg : py::tuple(self.attr("_args"))) texts.append(py::str(arg));
    return py::str(",").attr("join")(texts);
  });
  m.attr("_JoinedArguments") = joined;

  shared.get_logger = py::object(py::module_::import("logging").attr("getLogger")).release().ptr();
  shared.switch_name = PyUnicode_InternFromString(kSwitchLogger);
  shared.session_name = PyUnicode_InternFromString("session");
  shared.user_name = PyUnicode_InternFromString("user");
  shared.joined_type = joined.inc_ref().ptr();

  py::object guard = MakeDecoratorClass(
      "_LoginGuard", "Wraps functions in the login guard of a provider.", guard_type);
  py::object trace =
      MakeDecoratorClass("_Trace", "Wraps functions in the DEBUG trace to one logger.", trace_type);

  m.def(
      "login_required",
      [guard](const py::object& provider) {
        py::object decorator = guard();
        decorator.attr("_state") = provider;
        return decorator;
      },
      py::arg("provider") = py::none(),
      "A decorator whose wrapper raises RuntimeError('Must login!') while the provider's "
      "session has no user. With no provider, the active one is found at every call.");
  m.def(
      "logged",
      [trace](const py::object& log) {
        py::object decorator = trace();
        decorator.attr("_state") = log;
        return decorator;
      },
      py::arg("log"),
      "A decorator whose wrapper traces calls and results to `log` at DEBUG while the "
      "'vimzo' logger's own level is exactly DEBUG.");
}
