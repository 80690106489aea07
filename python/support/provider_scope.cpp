/*
 * Runs a C++ body the way a with statement runs its block: get() yields the scope, its type's
 * __enter__ gives the provider, and __exit__ always follows.
 */
#include "python/support/provider_scope.h"

#include "python/support/checks.h"

namespace vimzo::python {

py::object InScope(const py::object& get,
                   const std::function<py::object(const py::object&)>& body) {
  py::object scope = get();
  py::object exit = py::type::of(scope).attr("__exit__");
  py::object provider = py::type::of(scope).attr("__enter__")(scope);
  py::object result;
  try {
    result = body(provider);
  } catch (py::error_already_set& error) {
    // An error raised from C++ has no trace yet.
    py::object trace = error.trace() ? py::object(error.trace()) : py::object(py::none());
    // A true answer from __exit__ swallows the error; otherwise the error is rethrown unchanged.
    if (IsTrue(exit(scope, error.type(), error.value(), trace))) return py::none();
    throw;
  }
  exit(scope, py::none(), py::none(), py::none());
  return result;
}

}  // namespace vimzo::python
