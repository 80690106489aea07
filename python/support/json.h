// Host values to and from the system's JSON text (lib/codec/json.h), with the
// host's own errors, for every module that reads or writes JSON.
#ifndef VIMZO_PYTHON_SUPPORT_JSON_H_
#define VIMZO_PYTHON_SUPPORT_JSON_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vimzo::python {

namespace py = pybind11;

// The JSON text of a host value: what json.dumps(value, allow_nan=False)
// returns (so the same text as json.dumps(value) for every finite value),
// except that bytes and bytearray are written as a JSON string of their
// UTF-8 text. The text is ASCII, so the string is also its UTF-8 encoding.
// Raises (as py::error_already_set):
//  - TypeError "Object of type X is not JSON serializable",
//    "keys must be str, int, float, bool or None, not X";
//  - ValueError "Out of range float values are not JSON compliant" for NaN
//    and infinities (values and keys), "Circular reference detected", and
//    "JSON nested deeper than 512 levels";
//  - UnicodeDecodeError (the host's own, as bytes.decode gives it) for bytes
//    that are not UTF-8;
//  - the errors of the value's own items() or __iter__ of dict and list
//    subclasses, and the host's ValueError for ints beyond its digit limit.
std::string DumpJson(const py::handle& value);

// The host value of one JSON text, as json.loads returns it: dicts in
// document order (a repeated name keeps its first position and last value),
// lists, str, int of any size, float, True/False/None; NaN, Infinity and
// -Infinity are read as json.loads reads them. Takes str, or bytes/bytearray
// as UTF-8 (a leading byte order mark skipped, as json.loads does).
// Raises:
//  - TypeError "the JSON object must be str, bytes or bytearray, not X";
//  - UnicodeDecodeError (the host's strict UTF-8 decoder's) for bytes that
//    are not UTF-8, encoded surrogates included;
//  - json.JSONDecodeError(msg, doc, pos) with json.loads's message and
//    character position for text that is no JSON, and with "JSON nested
//    deeper than 512 levels" at the bracket that opens too deep.
py::object LoadJson(const py::handle& text_or_bytes);

// The same for UTF-8 bytes that C++ holds (a decrypted section, say).
py::object LoadJsonUtf8(std::string_view utf8);

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_JSON_H_
