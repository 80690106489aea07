#include "python/support/json.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/codec/json.h"
#include "python/support/buffers.h"
#include "python/support/errors.h"

namespace vimzo::python {
namespace {

using codec::JsonWriter;

// ---- Writing ----

std::string ClassName(const py::handle& value) {
  return py::str(value.attr("__class__").attr("__name__"));
}

// Raises the host's own UnicodeDecodeError for bytes that are not UTF-8, by
// letting its decoder find the fault.
[[noreturn]] void RaiseUtf8Error(std::string_view bytes, std::size_t position) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) throw py::error_already_set();
  Py_DECREF(text);
  // Our validator and the host's decoder disagree: report the fault anyway.
  PyObject* error =
      PyUnicodeDecodeError_Create("utf-8", bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                  static_cast<Py_ssize_t>(position),
                                  static_cast<Py_ssize_t>(position) + 1, "invalid start byte");
  if (error == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_UnicodeDecodeError, error);
  Py_DECREF(error);
  throw py::error_already_set();
}

// Decimal digits of an int, as int.__repr__ gives them even for subclasses.
std::string IntText(PyObject* value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    return std::to_string(small);
  }
  py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(value));
  if (!text) throw py::error_already_set();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

double FiniteDouble(PyObject* value) {
  const double number = PyFloat_AS_DOUBLE(value);
  if (!std::isfinite(number)) Raise(PyExc_ValueError, codec::kJsonNonFiniteMessage);
  return number;
}

class Dumper {
 public:
  std::string Run(PyObject* root) {
    Visit(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next >= PySequence_Fast_GET_SIZE(frame.items.ptr())) {
        if (frame.is_dict) {
          writer_.EndObject();
        } else {
          writer_.EndArray();
        }
        open_.erase(frame.container.ptr());
        stack_.pop_back();
        continue;
      }
      // Hold the item: a subclass's items() or __iter__ further down may
      // run code that changes the list it came from.
      py::object item = py::reinterpret_borrow<py::object>(
          PySequence_Fast_GET_ITEM(frame.items.ptr(), frame.next));
      ++frame.next;
      if (frame.is_dict) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
          Raise(PyExc_ValueError, "items must return 2-tuples");
        }
        WriteKey(PyTuple_GET_ITEM(item.ptr(), 0));
        Visit(PyTuple_GET_ITEM(item.ptr(), 1));
      } else {
        Visit(item.ptr());
      }
    }
    return writer_.Release();
  }

 private:
  struct Frame {
    py::object container;
    py::object items;  // a list or tuple: the sequence, or the dict's item pairs
    Py_ssize_t next;
    bool is_dict;
  };

  // The order of the checks is json.dumps's: bool before int, str and int
  // and float subclasses as their base, dict subclasses through items().
  void Visit(PyObject* value) {
    if (value == Py_None) {
      writer_.Null();
    } else if (value == Py_True) {
      writer_.Bool(true);
    } else if (value == Py_False) {
      writer_.Bool(false);
    } else if (PyUnicode_Check(value)) {
      WriteText(value, /*is_key=*/false);
    } else if (PyLong_Check(value)) {
      int overflow = 0;
      const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow == 0) {
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        writer_.Int(small);
      } else {
        writer_.RawInteger(IntText(value));
      }
    } else if (PyFloat_Check(value)) {
      writer_.Double(FiniteDouble(value));
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      py::object items = py::reinterpret_steal<py::object>(
          PySequence_Fast(value, "_iterencode_list needs a sequence"));
      if (!items) throw py::error_already_set();
      if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) {
        CheckDepth();
        writer_.BeginArray();
        writer_.EndArray();
        return;
      }
      Enter(value);
      writer_.BeginArray();
      stack_.push_back({py::reinterpret_borrow<py::object>(value), std::move(items), 0, false});
    } else if (PyDict_Check(value)) {
      if (PyDict_GET_SIZE(value) == 0) {
        CheckDepth();
        writer_.BeginObject();
        writer_.EndObject();
        return;
      }
      Enter(value);
      py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(value));
      if (!items) throw py::error_already_set();
      writer_.BeginObject();
      stack_.push_back({py::reinterpret_borrow<py::object>(value), std::move(items), 0, true});
    } else if (PyBytes_Check(value)) {
      WriteBytes(std::string_view(PyBytes_AS_STRING(value),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
    } else if (PyByteArray_Check(value)) {
      WriteBytes(std::string_view(PyByteArray_AS_STRING(value),
                                  static_cast<std::size_t>(PyByteArray_GET_SIZE(value))));
    } else {
      Raise(PyExc_TypeError, "Object of type " + ClassName(value) + " is not JSON serializable");
    }
  }

  void WriteKey(PyObject* key) {
    if (PyUnicode_Check(key)) {
      WriteText(key, /*is_key=*/true);
    } else if (PyFloat_Check(key)) {
      writer_.Key(codec::JsonDoubleText(FiniteDouble(key)));
    } else if (key == Py_True) {
      writer_.Key("true");
    } else if (key == Py_False) {
      writer_.Key("false");
    } else if (key == Py_None) {
      writer_.Key("null");
    } else if (PyLong_Check(key)) {
      writer_.Key(IntText(key));
    } else {
      Raise(PyExc_TypeError, std::string("keys must be str, int, float, bool or None, not ") +
                                 Py_TYPE(key)->tp_name);
    }
  }

  // Reads the host's string storage in place: one code point per element.
  void WriteText(PyObject* text, bool is_key) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND: {
        std::span<const std::uint8_t> units(PyUnicode_1BYTE_DATA(text), length);
        is_key ? writer_.KeyCodePoints(units) : writer_.StringCodePoints(units);
        break;
      }
      case PyUnicode_2BYTE_KIND: {
        std::span<const std::uint16_t> units(PyUnicode_2BYTE_DATA(text), length);
        is_key ? writer_.KeyCodePoints(units) : writer_.StringCodePoints(units);
        break;
      }
      default: {
        std::span<const std::uint32_t> units(PyUnicode_4BYTE_DATA(text), length);
        is_key ? writer_.KeyCodePoints(units) : writer_.StringCodePoints(units);
        break;
      }
    }
  }

  void WriteBytes(std::string_view bytes) {
    try {
      writer_.String(bytes);
    } catch (const codec::InvalidUtf8& e) {
      RaiseUtf8Error(bytes, e.position());
    }
  }

  void CheckDepth() {
    if (stack_.size() >= codec::kMaxJsonDepth) {
      Raise(PyExc_ValueError, codec::kJsonTooDeepMessage);
    }
  }

  // A container about to be opened: refused when it is already open (a
  // cycle) or when it would nest too deep.
  void Enter(PyObject* container) {
    if (open_.count(container) != 0) Raise(PyExc_ValueError, "Circular reference detected");
    CheckDepth();
    open_.insert(container);
  }

  JsonWriter writer_;
  std::vector<Frame> stack_;
  // Containers being written; each is held by its frame, so no address is
  // reused while it is in here.
  std::unordered_set<PyObject*> open_;
};

// ---- Reading ----

py::object Steal(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// Builds host values from the reader's events, as json.loads builds them.
class Builder final : public codec::JsonHandler {
 public:
  py::object Take() { return std::move(root_); }

  void Null() override { Put(py::none()); }
  void Bool(bool value) override { Put(py::bool_(value)); }

  void Number(std::string_view text, bool is_integer, std::size_t) override {
    if (is_integer && text.size() <= 18) {
      long long value = 0;
      for (char c : text) {
        if (c != '-') value = value * 10 + (c - '0');
      }
      Put(Steal(PyLong_FromLongLong(text.front() == '-' ? -value : value)));
      return;
    }
    // Both host parsers want a terminated string.
    buffer_.assign(text);
    if (is_integer) {
      Put(Steal(PyLong_FromString(buffer_.c_str(), nullptr, 10)));
    } else {
      const double value = PyOS_string_to_double(buffer_.c_str(), nullptr, nullptr);
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      Put(Steal(PyFloat_FromDouble(value)));
    }
  }

  void NonFinite(double value) override { Put(Steal(PyFloat_FromDouble(value))); }

  void String(std::string_view text, bool may_hold_surrogates) override {
    Put(Text(text, may_hold_surrogates));
  }

  // Names repeat across the objects of one document: keep one string each.
  void Key(std::string_view text, bool may_hold_surrogates) override {
    py::object key = Text(text, may_hold_surrogates);
    PyObject* kept = PyDict_SetDefault(memo_.ptr(), key.ptr(), key.ptr());
    if (kept == nullptr) throw py::error_already_set();
    stack_.back().key = py::reinterpret_borrow<py::object>(kept);
  }

  void BeginObject() override { stack_.push_back({Steal(PyDict_New()), py::object(), true}); }
  void BeginArray() override { stack_.push_back({Steal(PyList_New(0)), py::object(), false}); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }

 private:
  struct Frame {
    py::object container;
    py::object key;  // objects: the name whose value comes next
    bool is_dict;
  };

  static py::object Text(std::string_view text, bool may_hold_surrogates) {
    return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                      may_hold_surrogates ? "surrogatepass" : nullptr));
  }

  void Put(py::object value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = stack_.back();
    if (frame.is_dict) {
      if (PyDict_SetItem(frame.container.ptr(), frame.key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
      }
      frame.key = py::object();
    } else if (PyList_Append(frame.container.ptr(), value.ptr()) < 0) {
      throw py::error_already_set();
    }
  }

  void Close() {
    py::object container = std::move(stack_.back().container);
    stack_.pop_back();
    Put(std::move(container));
  }

  py::object root_;
  std::vector<Frame> stack_;
  py::dict memo_;
  std::string buffer_;
};

// The host counts positions in characters; the reader in bytes.
Py_ssize_t CharOffset(std::string_view utf8, std::size_t byte_offset) {
  Py_ssize_t count = 0;
  for (std::size_t i = 0; i < byte_offset && i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

[[noreturn]] void RaiseDecodeError(const std::string& message, const py::handle& doc,
                                   Py_ssize_t position) {
  py::object type = py::module_::import("json").attr("JSONDecodeError");
  py::object error = type(message, doc, position);
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

// UTF-8 bytes, as json.loads reads bytes: a leading byte order mark is
// dropped, and the rest decoded strictly.
py::object LoadBytes(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  Builder builder;
  try {
    codec::ParseJson(bytes, builder, codec::HostJsonOptions(false));
  } catch (const codec::InvalidUtf8& e) {
    RaiseUtf8Error(bytes, e.position());
  } catch (const codec::JsonSyntaxError& e) {
    // json.loads reports against the decoded text.
    py::object doc =
        Steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    RaiseDecodeError(e.reason(), doc, CharOffset(bytes, e.position()));
  }
  return builder.Take();
}

py::object LoadText(const py::handle& text) {
  if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
  if (PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) {
    RaiseDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", text, 0);
  }
  std::string_view utf8;
  py::object encoded;
  bool surrogates = false;
  if (PyUnicode_IS_ASCII(text.ptr())) {
    utf8 = std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  } else {
    // A temporary encoding rather than the str's cached one, so that big
    // texts do not keep a second copy alive after the call.
    PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
    if (bytes == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
      // Text that holds lone surrogates, which json.loads reads as they are.
      PyErr_Clear();
      bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
      surrogates = true;
    }
    encoded = Steal(bytes);
    utf8 = std::string_view(PyBytes_AS_STRING(bytes),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  }
  Builder builder;
  try {
    codec::ParseJson(utf8, builder, codec::HostJsonOptions(surrogates));
  } catch (const codec::JsonSyntaxError& e) {
    RaiseDecodeError(e.reason(), text, CharOffset(utf8, e.position()));
  }
  return builder.Take();
}

}  // namespace

std::string DumpJson(const py::handle& value) { return Dumper().Run(value.ptr()); }

py::object LoadJson(const py::handle& text_or_bytes) {
  PyObject* object = text_or_bytes.ptr();
  if (PyUnicode_Check(object)) return LoadText(text_or_bytes);
  if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    // The view holds the buffer, so a bytearray cannot change size meanwhile.
    BytesView view(text_or_bytes, "the JSON object");
    return LoadBytes(AsChars(view.view()));
  }
  Raise(PyExc_TypeError,
        "the JSON object must be str, bytes or bytearray, not " + ClassName(text_or_bytes));
}

py::object LoadJsonUtf8(std::string_view utf8) { return LoadBytes(utf8); }

}  // namespace vimzo::python
