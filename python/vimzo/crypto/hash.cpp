// Password hashing: the hex SHA-384 digest of a password, or the value itself
// when it already reads as such a digest, so a stored hashed password opens a
// key file in place of the password.
#include <pybind11/pybind11.h>

#include "python/support/errors.h"
#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(hash, m) {
  m.doc() = "Hex SHA-384 of passwords.";

  py::module_ crypto = py::module_::import("vimzo.crypto");
  py::object hash_fn = crypto.attr("_hash");
  py::object sha384 = crypto.attr("hashes").attr("SHA384");
  py::object int_type = py::module_::import("builtins").attr("int");

  m.def(
      "get_hash",
      [hash_fn, int_type](const py::object& data, const py::object& algorithm) {
        py::object algo = algorithm();
        // Compared as host numbers, so any digest_size the algorithm states works.
        py::object hex_length = py::object(algo.attr("digest_size")) * py::int_(2);
        bool needs_hash = py::int_(py::len(data)).not_equal(hex_length);
        // The host's base-16 integer parse decides what reads as a digest; it
        // runs even when the length has already decided.
        try {
          int_type(data, 16);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ValueError)) throw;
          needs_hash = true;
        }
        return needs_hash ? hash_fn(data, algo) : data;
      },
      py::arg("data"), py::arg("algorithm") = sha384,
      "Hex digest of `data` under `algorithm`, or `data` when it already is one.");
}
