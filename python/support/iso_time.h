// ISO 8601 date-time text read into the host's datetime: servers write forms
// (a "Z", other fraction widths, offsets without a colon) that
// datetime.fromisoformat reads only once rewritten to the host's own form.
#ifndef VIMZO_PYTHON_SUPPORT_ISO_TIME_H_
#define VIMZO_PYTHON_SUPPORT_ISO_TIME_H_

#include <pybind11/pybind11.h>

#include <string_view>

namespace vimzo::python {

namespace py = pybind11;

// `datetime_type`.fromisoformat of `text` in the host's form; the host's
// errors pass.
py::object FromIsoText(const py::object& datetime_type, std::string_view text);

// `parsed`, or a copy of it in `utc` when it carries no zone.
py::object UtcWhenNaive(const py::object& parsed, const py::object& utc);

// How a record's date-time member reads text.
struct IsoTextRules {
  // Quote refused text with str's own repr, whatever a subclass makes of it.
  bool quote_as_str = false;
  // Let the host's other ValueErrors (a field out of range) pass with their
  // own message instead of the refusal.
  bool pass_range_errors = false;
};

// A record's date-time member: None or a `datetime_type` as it is, or ISO
// 8601 text read with its offset (UTC when it carries none). TypeError names
// `name` for other types; ValueError "Invalid isoformat string: ..." quotes
// the caller's text, not the rewritten one.
py::object ToDateTimeMember(const py::object& value, const char* name,
                            const py::object& datetime_type, const py::object& utc,
                            IsoTextRules rules = {});

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_ISO_TIME_H_
