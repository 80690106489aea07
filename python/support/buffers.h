// Bytes across the boundary: read the caller's bytes in place through the
// buffer protocol, and write results straight into a new `bytes` object.
#ifndef VIMZO_PYTHON_SUPPORT_BUFFERS_H_
#define VIMZO_PYTHON_SUPPORT_BUFFERS_H_

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/bytes.h"

namespace vimzo::python {

namespace py = pybind11;

// A read-only view of a bytes-like object (bytes, bytearray, memoryview...).
// Text is refused with TypeError("<what> must be bytes-like"), as is anything
// without the buffer protocol; a buffer that is not C-contiguous with
// BufferError("<what> must be a C-contiguous buffer"). The view holds the
// buffer until destroyed.
class BytesView {
 public:
  BytesView(const py::handle& object, const char* what);
  ~BytesView();
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;

  ByteView view() const {
    return {static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
  }
  std::size_t size() const { return static_cast<std::size_t>(buffer_.len); }

 private:
  Py_buffer buffer_{};
};

// Refuses what BytesView refuses, with its errors, and keeps nothing.
void RequireBytesLike(const py::handle& object, const char* what);

// A new bytes object of `size` bytes whose content the caller fills in through
// `data()` before handing it out.
class BytesBuilder {
 public:
  explicit BytesBuilder(std::size_t size);
  std::uint8_t* data();
  MutableByteView view() { return {data(), size_}; }
  py::bytes Release();

 private:
  py::object object_;
  std::size_t size_;
};

py::bytes ToPyBytes(ByteView bytes);
inline py::bytes ToPyBytes(std::string_view bytes) { return ToPyBytes(AsBytes(bytes)); }

// The standard base64 text (with padding) of a bytes-like object.
py::str Base64Text(const py::handle& bytes, const char* what);

// UTF-8 bytes of `str`, or the bytes of a bytes-like object; TypeError for
// anything else.
std::string TextOrBytes(const py::handle& value, const char* what);

// Holds a bytes object with secret content (a derived key, a shared secret, a
// plaintext) that the caller made and alone references, and wipes it before
// letting it go. Objects that someone else also holds, or that the host
// shares (the empty and one-byte bytes), are left alone.
class SecretBytesObject {
 public:
  explicit SecretBytesObject(py::object object) : object_(std::move(object)) {}
  ~SecretBytesObject();
  SecretBytesObject(const SecretBytesObject&) = delete;
  SecretBytesObject& operator=(const SecretBytesObject&) = delete;
  const py::object& get() const { return object_; }

 private:
  py::object object_;
};

}  // namespace vimzo::python

#endif  // VIMZO_PYTHON_SUPPORT_BUFFERS_H_
