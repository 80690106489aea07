/*
 * Builds Python classes with the host's own type() call and gives them a C++ __ne__ that defers to
 * whatever __eq__ the instance has.
 */
#include "python/support/host_class.h"

#include "python/support/checks.h"

namespace vimzo::python {

py::object HostType(PyTypeObject* type) {
  // Borrowed, so the returned object adds its own reference to the static type object instead of
  // taking one over.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
}

py::object MakeHostClass(const char* name, const py::handle& base, const char* module,
                         const char* doc, py::dict namespace_) {
  namespace_["__module__"] = module;
  namespace_["__doc__"] = doc;
  return HostType(&PyType_Type)(name, py::make_tuple(base), namespace_);
}

void DefineNotEqual(const py::object& cls) {
  cls.attr("__ne__") =
      py::cpp_function([](const py::object& self,
                          const py::object& other) { return !IsTrue(self.attr("__eq__")(other)); },
                       py::name("__ne__"), py::is_method(cls), py::arg("other"));
}

}  // namespace vimzo::python
