// Field kinds of the record-schema facility: what one record member must be,
// whether it may be null, and how its value is converted when a record loads.
#ifndef VIMZO_PYTHON_VIMZO_SCHEMA_IMPL_FIELDS_H_
#define VIMZO_PYTHON_VIMZO_SCHEMA_IMPL_FIELDS_H_

#include <pybind11/pybind11.h>

#include <string>

#include "python/support/errors.h"
#include "python/support/instances.h"

namespace vimzo::python::schema {

namespace py = pybind11;

enum class Kind { kInteger, kText, kBoolean, kRaw, kMapping, kDateTime, kUuid };

// The message recorded for a null value in a field that does not allow null.
inline constexpr char kNullMessage[] = "Field may not be null.";

struct Field {
  Kind kind;
  bool allow_none = false;
  // The record key the field reads; null means the field's own name.
  py::object data_key = py::none();
};

// Lower-case name of a kind, as the fields' text form shows it.
const char* KindName(Kind kind);

// The result of converting one non-null value: the converted value, or the
// error message when the value does not fit the kind.
struct Conversion {
  py::object value;
  const char* error = nullptr;
};

// Converts a non-null `value` for `field`. Only errors of the host itself
// (memory, interrupts) propagate; a value of the wrong kind is reported in
// the result, never raised.
Conversion Convert(const Field& field, const py::handle& value);

}  // namespace vimzo::python::schema

#endif  // VIMZO_PYTHON_VIMZO_SCHEMA_IMPL_FIELDS_H_
