// Small host semantics that many modules share: the truth test and the bare
// assertion that `python -O` switches off.
#ifndef VIMZO_PYTHON_SUPPORT_CHECKS_H_
#define VIMZO_PYTHON_SUPPORT_CHECKS_H_

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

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

// The UTF-8 form of `text`, or nothing (and no error pending) when it is not a
// str or holds lone surrogates. The view lives as long as the str object.
std::optional<std::string_view> Utf8Text(const py::handle& text);

// Wrong types at the public entry points: TypeError("<name> must be
// <expected>, not <type>"), naming the caller's argument rather than
// failing later inside with an error that names something else.
[[noreturn]] void RaiseWrongType(const char* name, const char* expected, const py::handle& value);

// Refuses anything but a str.
void RequireText(const py::handle& value, const char* name);

// Refuses a value without every one of `members` (an object of the wrong
// kind where a key or a container is needed); `expected` names the kind.
void RequireMembers(const py::handle& value, const char* name, const char* expected,
                    std::initializer_list<const char*> members);

// getattr(object, name, None) that lets every error but AttributeError pass.
py::object MemberOrNone(const py::handle& object, const char* name);

// Whether `self` and `other` agree on each of `names` by `==` itself (no
// shortcut for one object on both sides), a missing member counting as None.
// Every member is read and compared, with no stop at the first difference;
// `seen(name, equal)` hears each result in order.
template <typename Seen>
bool EveryMemberEqual(const py::handle& self, const py::handle& other,
                      std::span<const char* const> names, Seen seen) {
  bool all = true;
  for (const char* name : names) {
    py::object mine = MemberOrNone(self, name);
    py::object theirs = MemberOrNone(other, name);
    PyObject* compared = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
    if (compared == nullptr) throw py::error_already_set();
    const bool equal = IsTrue(py::reinterpret_steal<py::object>(compared));
    seen(name, equal);
    all = all && equal;
  }
  return all;
}

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_CHECKS_H_
