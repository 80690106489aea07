#include "python/support/module.h"

#include "python/support/errors.h"

namespace vimzo::python {

namespace {

void ConstructInNew(py::handle cls) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr) return;
  py::object owner = py::reinterpret_borrow<py::object>(cls);
  py::object construct = owner.attr("__init__");
  py::object allocate = owner.attr("__new__");
  py::cpp_function make(
      [owner, construct, allocate](const py::handle& of, const py::args& args,
                                   const py::kwargs& kwargs) {
        py::object self = allocate(of);
        // A subclass that keeps the class's constructor takes the same
        // arguments; one with its own __init__ must call the base one.
        if (of.is(owner) || py::object(of.attr("__init__")).is(construct)) {
          construct(self, *args, **kwargs);
        }
        return self;
      },
      py::name("__new__"));
  owner.attr("__new__") = py::module_::import("builtins").attr("staticmethod")(make);
}

}  // namespace

void InitModule(py::module_&) { RegisterErrorTranslator(); }

void FinishModule(py::module_&) {
  for (const auto& entry : py::detail::get_internals().registered_types_cpp) {
    ConstructInNew(reinterpret_cast<PyObject*>(entry.second->type));
  }
  for (const auto& entry : py::detail::get_local_internals().registered_types_cpp) {
    ConstructInNew(reinterpret_cast<PyObject*>(entry.second->type));
  }
}

}  // namespace vimzo::python
