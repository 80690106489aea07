/*
 * One Python type, shared by all the package's extension modules, wraps a pybind11 function so it
 * acts like one written in Python. It binds as a method, shows name, qualname and module, forwards
 * __doc__, builds __signature__ lazily through a Python helper and pickles by name. FunctionType
 * makes the type once and publishes it through pybind11's shared data. MakeFunction fills an
 * instance with new references, and IsFunction tests for that exact type.
 */
#include "python/support/functions.h"

#include <structmember.h>

#include <cstddef>

namespace vimzo::python {

namespace {

// Every extension module links this file; the first one to load makes the
// type and the others find it here, so that all the package's functions are
// of one type.
constexpr char kSharedName[] = "vimzo.compiled_function";

// Each non-null field holds one owned reference, all dropped by Clear.
struct Function {
  PyObject_HEAD PyObject* function;  // the pybind11 function it calls
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* parameters;  // "(...)"
  PyObject* defaults;    // name -> default value
  // Null until first read, and again after a failed build.
  PyObject* signature;   // built on first use
  // Weak reference list, located by CPython through tp_weaklistoffset.
  PyObject* weakrefs;
};

PyObject* Call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Arguments pass through unchanged, so results and errors come straight from the wrapped
  // function.
  return PyObject_Call(reinterpret_cast<Function*>(self)->function, args, kwargs);
}

// Binds as a method, as a function written in Python does.
PyObject* Get(PyObject* self, PyObject* instance, PyObject*) {
  // Accessed on the class, or with None, the function comes back unbound.
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

PyObject* Repr(PyObject* self_object) {
  auto* self = reinterpret_cast<Function*>(self_object);
  // %U formats str objects: module "m" and qualname "C.f" give "<function m.C.f>".
  return PyUnicode_FromFormat("<function %U.%U>", self->module, self->qualname);
}

PyObject* Doc(PyObject* self, void*) {
  // Read from the wrapped function on every access; no copy is kept.
  return PyObject_GetAttrString(reinterpret_cast<Function*>(self)->function, "__doc__");
}

PyObject* Signature(PyObject* self_object, void*) {
  auto* self = reinterpret_cast<Function*>(self_object);
  // Built by vimzo._signatures.build(self, parameters, defaults) and cached; a failure returns
  // null with the error set and leaves the cache empty for a retry.
  if (self->signature == nullptr) {
    PyObject* helpers = PyImport_ImportModule("vimzo._signatures");
    if (helpers == nullptr) return nullptr;
    PyObject* made =
        PyObject_CallMethod(helpers, "build", "OOO", self_object, self->parameters, self->defaults);
    Py_DECREF(helpers);
    if (made == nullptr) return nullptr;
    self->signature = made;
  }
  Py_INCREF(self->signature);
  return self->signature;
}

// pickle finds the function again by its name in its module.
PyObject* Reduce(PyObject* self, PyObject*) {
  PyObject* qualname = reinterpret_cast<Function*>(self)->qualname;
  Py_INCREF(qualname);
  // A str from __reduce__ makes pickle store a reference to the global of that name in __module__.
  return qualname;
}

int Traverse(PyObject* self_object, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Function*>(self_object);
  // The str fields are not tracked by the collector and cannot close a cycle, so only these three
  // are visited.
  Py_VISIT(self->function);
  Py_VISIT(self->defaults);
  Py_VISIT(self->signature);
  return 0;
}

int Clear(PyObject* self_object) {
  auto* self = reinterpret_cast<Function*>(self_object);
  // Py_CLEAR nulls each field before dropping it, so a destructor reaching back sees no freed
  // pointer.
  Py_CLEAR(self->function);
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  Py_CLEAR(self->module);
  Py_CLEAR(self->parameters);
  Py_CLEAR(self->defaults);
  Py_CLEAR(self->signature);
  return 0;
}

void Dealloc(PyObject* self_object) {
  auto* self = reinterpret_cast<Function*>(self_object);
  // Untracked first so the collector never walks a half-torn object.
  PyObject_GC_UnTrack(self_object);
  // Weak references are cleared while the fields are still intact.
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(self_object);
  Clear(self_object);
  Py_TYPE(self_object)->tp_free(self_object);
}

PyMemberDef members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Getters only, so both attributes refuse assignment.
PyGetSetDef getset[] = {{const_cast<char*>("__doc__"), Doc, nullptr, nullptr, nullptr},
                        {const_cast<char*>("__signature__"), Signature, nullptr, nullptr, nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef methods[] = {{"__reduce__", Reduce, METH_NOARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyTypeObject function_type{};

PyTypeObject* FunctionType() {
  // Each module linking this file holds its own copy of this cache and of function_type.
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  // Another module made the type already; this module's function_type stays unready.
  type = static_cast<PyTypeObject*>(py::get_shared_data(kSharedName));
  if (type != nullptr) return type;
  // The static type starts with a reference that is never dropped, so it is never freed.
  function_type.ob_base.ob_base.ob_refcnt = 1;
  function_type.tp_name = kSharedName;
  function_type.tp_basicsize = sizeof(Function);
  // Method descriptors are called unbound, with no method object in between.
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
  function_type.tp_doc = "A function of the package, made in C++.";
  function_type.tp_call = Call;
  function_type.tp_descr_get = Get;
  function_type.tp_repr = Repr;
  function_type.tp_traverse = Traverse;
  function_type.tp_clear = Clear;
  function_type.tp_dealloc = Dealloc;
  function_type.tp_members = members;
  function_type.tp_getset = getset;
  function_type.tp_methods = methods;
  function_type.tp_weaklistoffset = offsetof(Function, weakrefs);
  // On failure `type` stays null and the next call tries again.
  if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
  type = &function_type;
  // Published for modules loaded later.
  py::set_shared_data(kSharedName, type);
  return type;
}

}  // namespace

py::object MakeFunction(const py::handle& function, const py::str& name, const py::str& qualname,
                        const py::str& module, const py::str& parameters,
                        const py::dict& defaults) {
  PyTypeObject* type = FunctionType();
  // tp_alloc zero-fills, so signature and weakrefs start null.
  PyObject* made = type->tp_alloc(type, 0);
  if (made == nullptr) throw py::error_already_set();
  auto* self = reinterpret_cast<Function*>(made);
  self->function = function.inc_ref().ptr();
  self->name = name.inc_ref().ptr();
  self->qualname = qualname.inc_ref().ptr();
  self->module = module.inc_ref().ptr();
  self->parameters = parameters.inc_ref().ptr();
  self->defaults = defaults.inc_ref().ptr();
  // Takes over the reference that tp_alloc returned.
  return py::reinterpret_steal<py::object>(made);
}

// Exact type only; a null handle gives false without making the type.
bool IsFunction(const py::handle& value) { return value && Py_TYPE(value.ptr()) == FunctionType(); }

}  // namespace vimzo::python
