// Classes made by the host's own type(): for classes that derive from a host
// type (dict, object, uuid.UUID) and take C++ functions as methods, so that
// they behave as classes written in Python do.
#ifndef VIMZO_PYTHON_SUPPORT_HOST_CLASS_H_
#define VIMZO_PYTHON_SUPPORT_HOST_CLASS_H_

#include <pybind11/pybind11.h>

namespace vimzo::python {

namespace py = pybind11;

// A built-in type (dict, object, property...) as a Python object.
py::object HostType(PyTypeObject* type);

// type(name, (base,), namespace_) with `__module__` and `__doc__` added to
// the namespace, which may hold further class attributes.
py::object MakeHostClass(const char* name, const py::handle& base, const char* module,
                         const char* doc, py::dict namespace_ = py::dict());

// Sets `cls.__ne__` to the negated truth of `self.__eq__(other)`, looked up on
// each call so that a subclass's __eq__ counts.
void DefineNotEqual(const py::object& cls);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_HOST_CLASS_H_
