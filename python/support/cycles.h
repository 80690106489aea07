// Cycle collection for extension classes whose C++ state holds Python
// objects: without it, `obj.member = obj` (or a longer loop through such a
// member) is never freed.
#ifndef VIMZO_PYTHON_SUPPORT_CYCLES_H_
#define VIMZO_PYTHON_SUPPORT_CYCLES_H_

#include <pybind11/pybind11.h>

#include <typeinfo>
#include <utility>

namespace vimzo::python {

namespace py = pybind11;

namespace cycles_detail {

// The state of `self`, or null while it has none (a bare __new__, or before
// __init__ ran).
template <typename State>
State* BuiltState(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::type_info* info = py::detail::get_type_info(typeid(State));
  if (info == nullptr) return nullptr;
  py::detail::value_and_holder v_h =
      instance->get_value_and_holder(info, /*throw_if_missing=*/false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return v_h.template value_ptr<State>();
}

}  // namespace cycles_detail

// Pass to py::class_ of a class made with py::dynamic_attr(): traverses and
// clears the instance dict and the py::object members named by `Members`
// (pointers to members of State or of a base of it). Cleared members become
// None, so the state stays valid for code that still reaches it.
template <typename State, auto... Members>
py::custom_type_setup CollectCycles() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      if (int result = py::detail::pybind11_traverse(self, visit, arg)) return result;
      if (State* state = cycles_detail::BuiltState<State>(self)) {
        for (PyObject* member : {(state->*Members).ptr()...}) Py_VISIT(member);
      }
      return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
      py::detail::pybind11_clear(self);
      if (State* state = cycles_detail::BuiltState<State>(self)) {
        // Dropped only once every member is None: a destructor that runs
        // may reach this object again.
        py::object dropped[] = {std::exchange(state->*Members, py::none())...};
        (void)dropped;
      }
      return 0;
    };
  });
}

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_CYCLES_H_
