// Small host semantics that many modules share: the truth test and the bare
// assertion that `python -O` switches off.
#ifndef VIMZO_PYTHON_SUPPORT_CHECKS_H_
#define VIMZO_PYTHON_SUPPORT_CHECKS_H_

#include <pybind11/pybind11.h>

namespace vimzo::python {

namespace py = pybind11;

// PyObject_IsTrue: false for None, False, zero and empty containers. Errors of
// an object's own __bool__/__len__ propagate.
bool IsTrue(const py::handle& value);

// Whether the interpreter checks assertions (it does unless run with -O).
bool AssertionsEnabled();

// `assert condition`: raises AssertionError without text when the condition
// fails and assertions are on; does nothing under -O.
void BareAssert(bool condition);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_CHECKS_H_
