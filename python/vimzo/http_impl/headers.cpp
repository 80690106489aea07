// CaseInsensitiveDict: a mutable mapping whose str keys match without regard
// to case, keeping the spelling last set. Derives from the host's
// MutableMapping, which supplies get, items, keys, values, update, ...
#include "python/support/errors.h"
#include "python/support/host_class.h"
#include "python/vimzo/http_impl/http.h"

namespace vimzo::python::http {

namespace {

// Only str keys fold, so 'Content-Type' and 'CONTENT-TYPE' both become 'content-type'. Other keys
// are kept as given and match only by plain equality.
py::object Folded(const py::handle& key) {
  if (!PyUnicode_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
  return key.attr("lower")();
}

// The store maps each folded key to (key as last set, value). Every method reads it, so __init__
// must create it before anything else touches the object.
py::dict Store(const py::handle& self) { return self.attr("_store"); }

}  // namespace

void RegisterHeaders(py::module_& m) {
  py::object mutable_mapping = py::module_::import("collections.abc").attr("MutableMapping");
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  py::object cls = MakeHostClass("CaseInsensitiveDict", mutable_mapping, "vimzo.http",
                                 "A mapping of str keys matched without regard to case.");

  cls.attr("__init__") = py::cpp_function(
      [](const py::object& self, const py::object& data, const py::kwargs& kwargs) {
        self.attr("_store") = py::dict();
        // update comes from MutableMapping and goes through __setitem__, so these keys are folded
        // too.
        if (!data.is_none()) self.attr("update")(data);
        if (kwargs.size() > 0) self.attr("update")(**kwargs);
      },
      py::name("_init"), py::is_method(cls), py::arg("data") = py::none());
  cls.attr("__setitem__") = py::cpp_function(
      [](const py::object& self, const py::object& key, const py::object& value) {
        // Keeping the original key lets iteration and repr show the spelling last set: setting
        // 'accept' after 'Accept' replaces both the value and the spelling.
        Store(self)[Folded(key)] = py::make_tuple(key, value);
      },
      py::name("__setitem__"), py::is_method(cls));
  cls.attr("__getitem__") = py::cpp_function(
      [](const py::object& self, const py::object& key) -> py::object {
        py::dict store = Store(self);
        py::object folded = Folded(key);
        if (!store.contains(folded)) {
          // The KeyError carries the caller's key, not its folded form.
          PyErr_SetObject(PyExc_KeyError, key.ptr());
          throw py::error_already_set();
        }
        return store[folded].cast<py::tuple>()[1];
      },
      py::name("__getitem__"), py::is_method(cls));
  cls.attr("__delitem__") = py::cpp_function(
      [](const py::object& self, const py::object& key) {
        py::dict store = Store(self);
        py::object folded = Folded(key);
        if (!store.contains(folded)) {
          PyErr_SetObject(PyExc_KeyError, key.ptr());
          throw py::error_already_set();
        }
        PyDict_DelItem(store.ptr(), folded.ptr());
      },
      py::name("__delitem__"), py::is_method(cls));
  cls.attr("__iter__") = py::cpp_function(
      [](const py::object& self) {
        py::list keys;
        // Keys are copied into a list first, so iteration yields the original spellings and a
        // change to the mapping while a caller iterates does not break the dict's own iterator.
        for (const auto& item : Store(self)) keys.append(item.second.cast<py::tuple>()[0]);
        return keys.attr("__iter__")();
      },
      py::name("__iter__"), py::is_method(cls));
  cls.attr("__len__") =
      py::cpp_function([](const py::object& self) { return py::len(Store(self)); },
                       py::name("__len__"), py::is_method(cls));
  cls.attr("__eq__") = py::cpp_function(
      [mapping](const py::object& self, const py::object& other) -> py::object {
        // Only mappings are compared; anything else returns NotImplemented so Python can try the
        // other operand.
        if (!py::isinstance(other, mapping))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        py::dict mine, theirs;
        // Both sides become folded key -> value, so {'Accept': 'x'} equals a plain {'ACCEPT':
        // 'x'}, while values still compare case-sensitively.
        for (const auto& item : Store(self)) mine[item.first] = item.second.cast<py::tuple>()[1];
        py::object items = other.attr("items")();
        for (const auto& pair : items) {
          py::tuple kv = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
          // An items() entry of a length other than two makes the result NotImplemented instead of
          // an error.
          if (kv.size() != 2) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          theirs[Folded(kv[0])] = kv[1];
        }
        return py::bool_(mine.equal(theirs));
      },
      py::name("__eq__"), py::is_method(cls));
  // Compared by its changing content, so instances are unhashable, like dict.
  cls.attr("__hash__") = py::none();
  cls.attr("copy") = py::cpp_function(
      [](const py::object& self) {
        py::dict plain;
        for (const auto& item : Store(self)) {
          py::tuple kv = item.second.cast<py::tuple>();
          plain[kv[0]] = kv[1];
        }
        // Rebuilt through the instance's own type, so a subclass stays a subclass and the copy
        // gets a fresh store that shares no entries with the original.
        return py::type::of(self)(plain);
      },
      py::name("copy"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](const py::object& self) -> py::object {
        // A mapping that holds itself shows as {...}, as a dict does.
        const int entered = Py_ReprEnter(self.ptr());
        // Py_ReprEnter returns a positive value when this object is already being shown further up
        // the stack, and a negative value on error.
        if (entered != 0) {
          if (entered < 0) throw py::error_already_set();
          return py::str("{...}");
        }
        try {
          py::dict plain;
          for (const auto& item : Store(self)) {
            py::tuple kv = item.second.cast<py::tuple>();
            plain[kv[0]] = kv[1];
          }
          py::object text = py::repr(plain);
          // Every successful Enter must be matched by a Leave on both the normal and the error
          // path, or later reprs of this object would print {...}.
          Py_ReprLeave(self.ptr());
          return text;
        } catch (...) {
          Py_ReprLeave(self.ptr());
          throw;
        }
      },
      py::name("__repr__"), py::is_method(cls));
  // The methods came after the class, so the host still counts them abstract.
  cls.attr("__abstractmethods__") = py::frozenset(py::tuple());
  m.attr("CaseInsensitiveDict") = cls;
}

}  // namespace vimzo::python::http
