#include "python/support/signatures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/support/functions.h"

namespace vimzo::python {

namespace {

// What ends the signature line; CPython looks for it before the first blank line.
constexpr std::string_view kEnd = ")\n--\n\n";
constexpr std::string_view kSeparator = "\n--\n\n";

using Parameters = std::vector<std::string>;

py::detail::function_record* RecordOf(py::handle function) {
  function = py::detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const char* name = PyCapsule_GetName(self);
  if (name != py::detail::get_function_record_capsule_name()) return nullptr;
  auto* record = static_cast<py::detail::function_record*>(PyCapsule_GetPointer(self, name));
  if (record == nullptr) PyErr_Clear();
  return record;
}

// Where the signature line of `doc` ends, as CPython finds it: the text must
// begin with `name(`; npos when it does not carry one.
std::size_t SignatureEnd(std::string_view name, std::string_view doc) {
  if (doc.size() <= name.size() || doc.substr(0, name.size()) != name || doc[name.size()] != '(') {
    return std::string_view::npos;
  }
  for (std::size_t i = name.size(); i < doc.size(); ++i) {
    if (doc.compare(i, kEnd.size(), kEnd) == 0) return i + kEnd.size();
    if (doc.compare(i, 2, "\n\n") == 0) break;
  }
  return std::string_view::npos;
}

// "(...)" of a signature line that ends at `end`.
std::string ParameterText(std::string_view name, std::string_view doc, std::size_t end) {
  return std::string(doc.substr(name.size(), end - name.size() - kSeparator.size()));
}

std::string Render(const Parameters& parameters) {
  std::string text = "(";
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) text += ", ";
    text += parameters[i];
  }
  return text + ")";
}

// A default as the signature line states it: literals as their repr; a
// function or class by its name in its module ("utils.is_password_valid"),
// which vimzo/_signatures.py turns back into the object; anything else as
// `...`, for which the caller keeps the value itself.
std::string DefaultText(const py::handle& value) {
  PyObject* object = value.ptr();
  const bool literal = object == Py_None || PyBool_Check(object) || PyLong_CheckExact(object) ||
                       (PyFloat_CheckExact(object) && std::isfinite(PyFloat_AS_DOUBLE(object))) ||
                       PyUnicode_CheckExact(object) || PyBytes_CheckExact(object);
  if (literal) return py::repr(value);
  const py::object qualname = py::getattr(value, "__qualname__", py::none());
  const py::object module = py::getattr(value, "__module__", py::none());
  if (!py::isinstance<py::str>(qualname) || !py::isinstance<py::str>(module)) return "...";
  std::string name = py::str(module);
  name = name.substr(name.rfind('.') + 1) + "." + std::string(py::str(qualname));
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return "...";
  }
  return name;
}

// The parameters that pybind11's own dispatcher takes: named by py::arg (or
// by position only where no name was given), `*` before the named-only ones,
// *args and **kwargs where the function takes them.
Parameters FromArguments(const py::detail::function_record& record) {
  const std::size_t regular = record.nargs - record.has_args - record.has_kwargs;
  std::size_t positional_only = record.nargs_pos_only;
  if (record.args.size() < regular)
    positional_only = std::min<std::size_t>(regular, record.nargs_pos);
  Parameters parameters;
  for (std::size_t i = 0; i < regular; ++i) {
    if (i == record.nargs_pos) parameters.push_back(record.has_args ? "*args" : "*");
    std::string parameter;
    if (i < record.args.size() && record.args[i].name != nullptr) {
      parameter = record.args[i].name;
    } else if (i == 0 && record.is_method) {
      parameter = "self";
    } else {
      parameter = "arg" + std::to_string(i - (record.is_method ? 1 : 0));
    }
    if (i < record.args.size() && record.args[i].value) {
      parameter += "=" + DefaultText(record.args[i].value);
    }
    parameters.push_back(std::move(parameter));
    if (i + 1 == positional_only) parameters.push_back("/");
  }
  if (record.has_args && record.nargs_pos >= regular) parameters.push_back("*args");
  if (record.has_kwargs) parameters.push_back("**kwargs");
  return parameters;
}

// The "(...)" that the function's own documentation states, if it does.
std::optional<std::string> StatedSignature(const py::detail::function_record& record) {
  if (record.name == nullptr || record.doc == nullptr) return std::nullopt;
  const std::string_view name(record.name);
  const std::string_view doc(record.doc);
  const std::size_t end = SignatureEnd(name, doc);
  if (end == std::string_view::npos) return std::nullopt;
  return ParameterText(name, doc, end);
}

std::string SignatureOf(const py::detail::function_record& record) {
  // Overloads take different forms; no one list describes them all.
  if (record.next != nullptr) return "(*args, **kwargs)";
  if (std::optional<std::string> stated = StatedSignature(record)) return *stated;
  return Render(FromArguments(record));
}

void SignFunction(py::detail::function_record& record) {
  PyMethodDef* def = record.def;
  if (def == nullptr || def->ml_name == nullptr) return;
  const std::string_view name(def->ml_name);
  std::string doc = def->ml_doc != nullptr ? def->ml_doc : "";
  if (SignatureEnd(name, doc) != std::string_view::npos) return;
  const std::string parameters = SignatureOf(record);
  if (StatedSignature(record)) {
    // pybind11's own line comes first; the stated one follows it.
    const std::string stated = std::string(name) + parameters + std::string(kSeparator);
    const std::size_t at = doc.find(stated);
    if (at != std::string::npos) doc.erase(at, stated.size());
  }
  const std::string text = std::string(name) + parameters + std::string(kSeparator) + doc;
  // pybind11 owns the text and frees it with free().
  char* copy = strdup(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  char* old = const_cast<char*>(def->ml_doc);
  def->ml_doc = copy;
  std::free(old);
}

// inspect reads a class's signature from its tp_doc; `__doc__` lives in the
// type's dict and keeps the text the class was given.
void SignType(PyTypeObject* type, const std::string& parameters) {
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return;
  const char* dot = std::strrchr(type->tp_name, '.');
  const std::string_view name(dot != nullptr ? dot + 1 : type->tp_name);
  std::string_view doc = type->tp_doc != nullptr ? type->tp_doc : "";
  const std::size_t end = SignatureEnd(name, doc);
  if (end != std::string_view::npos) doc.remove_prefix(end);
  const std::string text =
      std::string(name) + parameters + std::string(kSeparator) + std::string(doc);
  // The type frees it with PyObject_Free.
  auto* copy = static_cast<char*>(PyObject_Malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  const char* old = type->tp_doc;
  type->tp_doc = copy;
  PyObject_Free(const_cast<char*>(old));
}

// The parameters of a class's constructor where its __init__ is not one of
// the package's functions, which give inspect their own: an exception that
// keeps BaseException's constructor takes `*args`.
std::optional<std::string> ConstructorSignature(const py::handle& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
  if (PyType_IsSubtype(type, base) && type->tp_init == base->tp_init &&
      type->tp_new == base->tp_new) {
    return "(*args)";
  }
  return std::nullopt;
}

// Where a pybind11 function sits: the function itself (in a module, or in a
// class that does not bind it), or inside an instancemethod, staticmethod or
// classmethod of a class.
enum class Holder { kPlain, kMethod, kStatic, kClass };

class Signer {
 public:
  explicit Signer(std::string module) : module_(std::move(module)) {}

  void Visit(const py::handle& value) {
    if (!value || !seen_.insert(value.ptr()).second) return;
    PyObject* object = value.ptr();
    if (PyModule_Check(object)) {
      const py::object name = value.attr("__name__");
      if (Owned(name)) VisitScope(value, PyModule_GetDict(object), "", name);
      return;
    }
    if (PyType_Check(object)) {
      // A class may be placed in a package above the module that makes it.
      const py::object home = py::getattr(value, "__module__", py::none());
      if (!Owned(home) && !Within(home)) return;
      const std::string qualname = py::str(value.attr("__qualname__"));
      VisitScope(value, reinterpret_cast<PyTypeObject*>(object)->tp_dict, qualname + ".", home);
      if (std::optional<std::string> parameters = ConstructorSignature(value)) {
        SignType(reinterpret_cast<PyTypeObject*>(object), *parameters);
      }
      return;
    }
    if (PyObject_TypeCheck(object, &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) {
        py::object function = py::getattr(value, accessor, py::none());
        if (py::detail::function_record* record = RecordOf(function)) SignFunction(*record);
      }
    }
  }

 private:
  bool Owned(const py::handle& name) const {
    if (!py::isinstance<py::str>(name)) return false;
    const std::string text = py::str(name);
    return text == module_ || text.rfind(module_ + ".", 0) == 0;
  }

  // A function made without a scope names no module; it is this one's.
  bool OwnFunction(const py::handle& function) const {
    const py::object module = py::getattr(function, "__module__", py::none());
    return module.is_none() || Owned(module);
  }

  // True for a package that holds the module.
  bool Within(const py::handle& name) const {
    if (!py::isinstance<py::str>(name)) return false;
    return module_.rfind(std::string(py::str(name)) + ".", 0) == 0;
  }

  // The members of a module or class: each pybind11 function of this module
  // is replaced by one of the package's functions, in place, and the call
  // wrappers (which keep what they wrap in __wrapped__) lead to theirs.
  void VisitScope(const py::handle& scope, PyObject* mapping, const std::string& prefix,
                  const py::object& home) {
    if (mapping == nullptr) return;
    // A copy: the dict changes under the walk.
    py::list items = py::reinterpret_borrow<py::dict>(mapping).attr("items")();
    bool changed = false;
    for (const py::handle& item : items) {
      const py::object key = item[py::int_(0)];
      const py::object value = item[py::int_(1)];
      if (!py::isinstance<py::str>(key)) continue;
      const std::string name = py::str(key);
      // inspect reads a class's signature from __init__ only while __new__
      // is a builtin; a Python subclass's own __init__ counts then too.
      if (name == "__new__") continue;
      if (py::object replacement =
              Replacement(value, name, prefix, home, PyType_Check(scope.ptr()))) {
        // Written into the dict itself: assigning through the class would
        // also reset the type's slots, some of which the modules set.
        if (PyDict_SetItem(mapping, key.ptr(), replacement.ptr()) < 0) {
          throw py::error_already_set();
        }
        changed = true;
        continue;
      }
      if (PyType_Check(value.ptr()) || PyModule_Check(value.ptr()) ||
          !py::hasattr(value, "__wrapped__")) {
        Visit(value);
        continue;
      }
      // A call wrapper (or a schema hook): the function at the end of its chain.
      py::object outer = value;
      py::object inner = py::getattr(outer, "__wrapped__", py::none());
      while (!inner.is_none() && !RecordOf(inner)) {
        outer = inner;
        inner = py::getattr(outer, "__wrapped__", py::none());
      }
      if (!inner.is_none() && OwnFunction(inner)) {
        outer.attr("__wrapped__") = Signed(inner, name, prefix + name, home);
      }
    }
    if (changed && PyType_Check(scope.ptr())) {
      PyType_Modified(reinterpret_cast<PyTypeObject*>(scope.ptr()));
    }
  }

  // What stands in for `value`, a member of a module or class, or nothing
  // when it is not a pybind11 function of this module.
  py::object Replacement(const py::object& value, const std::string& name,
                         const std::string& prefix, const py::object& home, bool in_class) {
    PyObject* object = value.ptr();
    Holder holder = Holder::kPlain;
    py::object function = value;
    if (PyInstanceMethod_Check(object)) {
      holder = Holder::kMethod;
      function = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(object));
    } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
      holder = Holder::kStatic;
      function = value.attr("__func__");
    } else if (PyObject_TypeCheck(object, &PyClassMethod_Type)) {
      holder = Holder::kClass;
      function = value.attr("__func__");
    }
    if (RecordOf(function) == nullptr || !OwnFunction(function)) return {};
    py::object signed_ = Signed(function, name, prefix + name, home);
    switch (holder) {
      case Holder::kMethod:
        return signed_;
      case Holder::kStatic:
        return HostStaticMethod(signed_);
      case Holder::kClass:
        return py::reinterpret_steal<py::object>(PyClassMethod_New(signed_.ptr()));
      case Holder::kPlain:
        // A builtin in a class dict does not bind; the stand-in must not either.
        return in_class ? HostStaticMethod(signed_) : signed_;
    }
    return {};
  }

  static py::object HostStaticMethod(const py::object& function) {
    PyObject* made = PyStaticMethod_New(function.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  // The package's function for a pybind11 function; one per function, so
  // that a function held under two names stays one object.
  py::object Signed(const py::object& function, const std::string& name,
                    const std::string& qualname, const py::object& home) {
    auto found = made_.find(function.ptr());
    if (found != made_.end()) return found->second;
    py::detail::function_record* record = RecordOf(function);
    SignFunction(*record);
    py::dict defaults;
    for (const py::detail::argument_record& argument : record->args) {
      if (argument.name != nullptr && argument.value) defaults[argument.name] = argument.value;
    }
    py::object made = MakeFunction(function, py::str(name), py::str(qualname), py::str(home),
                                   py::str(SignatureOf(*record)), defaults);
    made_.emplace(function.ptr(), made);
    return made;
  }

  std::string module_;
  std::unordered_set<PyObject*> seen_;
  // Keyed by the pybind11 function, which the map's value keeps alive.
  std::unordered_map<PyObject*, py::object> made_;
};

}  // namespace

std::string TextSignature(const py::handle& function) {
  py::detail::function_record* record = RecordOf(function);
  return record != nullptr ? SignatureOf(*record) : std::string();
}

void SignModule(const py::module_& m) {
  Signer signer(py::str(m.attr("__name__")));
  signer.Visit(m);
}

}  // namespace vimzo::python
