// The provider layer's core: the active provider and the scope that yields
// it. Until a server provider is configured, the active provider carries a
// session with nobody logged in.
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace {

// The session a provider exposes before any server session exists: nobody
// is logged in.
struct DetachedSession {};

// Members are attached from outside (`session`, and the services of a
// configured provider), so instances take attributes freely.
struct Provider {};

// The scope of one use of the provider. Holding no resource, it nests freely
// on one thread and lets every error through.
struct Scope {
  py::object provider;
};

}  // namespace

VIMZO_MODULE(_provider, m) {
  m.doc() = "The active provider and its scope.";

  py::class_<DetachedSession>(m, "DetachedSession", py::dynamic_attr())
      .def(py::init([]() {
        DetachedSession session;
        return session;
      }))
      .def("__repr__", [](const DetachedSession&) { return "<DetachedSession>"; });

  py::class_<Provider>(m, "Provider", py::dynamic_attr())
      .def(py::init<>())
      .def("__repr__", [](const Provider&) { return "<Provider>"; });

  py::class_<Scope>(m, "Scope")
      .def("__enter__", [](const Scope& s) { return s.provider; })
      .def("__exit__", [](const Scope&, const py::object&, const py::object&, const py::object&) {
        return false;
      });

  // Class defaults, so that every session starts with nobody logged in and
  // every provider carries the process's one session.
  py::object session = m.attr("DetachedSession")();
  m.attr("DetachedSession").attr("user") = py::none();
  m.attr("Provider").attr("session") = session;
  m.attr("active") = m.attr("Provider")();

  m.def(
      "get", [m]() { return Scope{m.attr("active")}; },
      "A scope whose entry yields the active provider.");
}
