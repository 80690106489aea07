/*
 * Reads a record's date-time member from a datetime or from ISO 8601 text. Text is rewritten to
 * the host's form, parsed by fromisoformat, and given UTC when it names no zone. Refusals quote
 * the caller's text as the rules ask.
 */
#include "python/support/iso_time.h"

#include <cstddef>
#include <string>

#include "lib/codec/iso8601.h"
#include "python/support/checks.h"
#include "python/support/errors.h"

namespace vimzo::python {

py::object FromIsoText(const py::object& datetime_type, std::string_view text) {
  return datetime_type.attr("fromisoformat")(codec::ToHostIsoForm(text));
}

py::object UtcWhenNaive(const py::object& parsed, const py::object& utc) {
  if (!parsed.attr("tzinfo").is_none()) return parsed;
  return parsed.attr("replace")(py::arg("tzinfo") = utc);
}

py::object ToDateTimeMember(const py::object& value, const char* name,
                            const py::object& datetime_type, const py::object& utc,
                            IsoTextRules rules) {
  // None and datetime instances, subclasses included, are returned unchanged, so a naive datetime
  // stays naive.
  if (value.is_none() || py::isinstance(value, datetime_type)) return value;
  if (!PyUnicode_Check(value.ptr())) {
    Raise(PyExc_TypeError, std::string(name) + " must be a datetime or ISO 8601 text, not " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  auto refuse = [&value, &rules]() {
    py::object quoted = rules.quote_as_str
                            ? py::reinterpret_steal<py::object>(PyUnicode_Type.tp_repr(value.ptr()))
                            : py::object(py::repr(value));
    if (!quoted) throw py::error_already_set();
    // Built as host text: a subclass's repr may hold text that has no UTF-8 form.
    py::object message = py::str("Invalid isoformat string: {}").format(quoted);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  };
  const auto utf8 = Utf8Text(value);
  // refuse always throws, so text without a UTF-8 form never reaches the parser.
  if (!utf8) refuse();  // lone surrogates
  py::object parsed;
  try {
    parsed = FromIsoText(datetime_type, *utf8);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    // With pass_range_errors, a ValueError whose message does not begin "Invalid isoformat string"
    // (a month of 13, say) is rethrown as the host raised it. Every other ValueError becomes the
    // refusal.
    if (rules.pass_range_errors) {
      const std::string message = py::str(error.value()).cast<std::string>();
      if (message.rfind("Invalid isoformat string", 0) != 0) throw;
    }
    refuse();
  }
  return UtcWhenNaive(parsed, utc);
}

}  // namespace vimzo::python
