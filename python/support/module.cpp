#include "python/support/module.h"

#include <cstddef>
#include <optional>

#include "python/support/errors.h"
#include "python/support/signatures.h"

namespace vimzo::python {

namespace {

// pybind11 builds an instance's C++ value in __init__. For an instance whose
// __init__ never ran (made by a bare __new__, of the class or of any base),
// it allocates the value on first use, unconstructed, through this hook, and
// hands the raw memory to the method. Refusing the allocation turns every
// such use into a TypeError; pybind11 allocates through nothing else.
void* RefuseUnbuiltValue(std::size_t) {
  throw py::type_error("the object was never initialized: its class was not called");
}

// The buffer protocol reads the value outside any handler of C++ errors, and
// its caller cannot take a failure; an unbuilt instance offers an empty,
// read-only buffer instead.
struct BufferHook {
  py::buffer_info* (*get_buffer)(PyObject*, void*);
  void* data;
};

py::buffer_info* GuardedBuffer(PyObject* object, void* data) {
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  if (!instance->get_value_and_holder().holder_constructed()) {
    static unsigned char nothing = 0;
    return new py::buffer_info(&nothing, py::ssize_t{1},
                               py::format_descriptor<unsigned char>::format(), py::ssize_t{0},
                               /*readonly=*/true);
  }
  const auto* hook = static_cast<const BufferHook*>(data);
  return hook->get_buffer(object, hook->data);
}

void GuardTypes(const py::detail::type_map<py::detail::type_info*>& types) {
  for (const auto& entry : types) {
    py::detail::type_info* type = entry.second;
    type->operator_new = &RefuseUnbuiltValue;
    if (type->get_buffer != nullptr && type->get_buffer != &GuardedBuffer) {
      // Lives as long as the type, which is as long as the process.
      type->get_buffer_data = new BufferHook{type->get_buffer, type->get_buffer_data};
      type->get_buffer = &GuardedBuffer;
    }
  }
}

// pybind11's own signature line, typed `object` throughout, is left out of
// the documentation of the functions a module body makes: they take their
// signatures from the stubs (python/support/functions.h). Modules load one
// at a time, under the import lock.
std::optional<py::options> body_options;

}  // namespace

void InitModule(py::module_&) {
  RegisterErrorTranslator();
  body_options.emplace();
  body_options->disable_function_signatures();
}

void FinishModule(py::module_& m) {
  body_options.reset();
  GuardTypes(py::detail::get_internals().registered_types_cpp);
  GuardTypes(py::detail::get_local_internals().registered_types_cpp);
  SignModule(m);
}

}  // namespace vimzo::python
