/*
 * Moves bytes across the boundary: BytesView borrows a caller's contiguous buffer while it lives,
 * and BytesBuilder allocates a bytes object that is filled before Release hands it out. The
 * helpers copy or encode through these. SecretBytesObject wipes a solely held bytes object on
 * destruction.
 */
#include "python/support/buffers.h"

#include <string>

#include "lib/codec/base64.h"
#include "python/support/errors.h"

namespace vimzo::python {

BytesView::BytesView(const py::handle& object, const char* what) {
  // PyBUF_SIMPLE asks for one contiguous run, so a strided memoryview fails here; str is refused
  // before any request.
  if (PyUnicode_Check(object.ptr()) ||
      PyObject_GetBuffer(object.ptr(), &buffer_, PyBUF_SIMPLE) != 0) {
    // The failed request's error is dropped for the message below, and a null obj keeps the
    // destructor from releasing a buffer never acquired.
    PyErr_Clear();
    buffer_.obj = nullptr;
    // A buffer whose bytes do not lie in one run (a strided memoryview) is
    // bytes-like all the same; say what is wrong with it, as hashlib does.
    if (!PyUnicode_Check(object.ptr()) && PyObject_CheckBuffer(object.ptr())) {
      Raise(PyExc_BufferError, std::string(what) + " must be a C-contiguous buffer");
    }
    Raise(PyExc_TypeError, std::string(what) + " must be bytes-like");
  }
}

BytesView::~BytesView() {
  if (buffer_.obj != nullptr) PyBuffer_Release(&buffer_);
}

void RequireBytesLike(const py::handle& object, const char* what) {
  // Acquired and released at once when `checked` leaves scope.
  BytesView checked(object, what);
}

BytesBuilder::BytesBuilder(std::size_t size)
    : object_(py::reinterpret_steal<py::object>(
          PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)))),
      size_(size) {
  // A null object means allocation failed with the Python error set; the contents stay
  // uninitialized until the caller fills all `size` bytes.
  if (!object_) throw py::error_already_set();
}

std::uint8_t* BytesBuilder::data() {
  return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object_.ptr()));
}

// Hands the reference out and leaves object_ empty, so data() and view() must not follow.
py::bytes BytesBuilder::Release() { return py::reinterpret_steal<py::bytes>(object_.release()); }

py::bytes ToPyBytes(ByteView bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::str Base64Text(const py::handle& bytes, const char* what) {
  BytesView view(bytes, what);
  return py::str(codec::Base64Encode(view.view()));
}

std::string TextOrBytes(const py::handle& value, const char* what) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // A str with lone surrogates fails here and its UnicodeEncodeError propagates.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Checked first so a non-buffer gets this message; a non-contiguous buffer still gets
  // BytesView's BufferError.
  if (!PyObject_CheckBuffer(value.ptr())) {
    Raise(PyExc_TypeError, std::string(what) + " must be str or bytes");
  }
  BytesView view(value, what);
  // Copied, since the buffer is released when `view` goes.
  return std::string(AsChars(view.view()));
}

SecretBytesObject::~SecretBytesObject() {
  PyObject* raw = object_.ptr();
  // Only an exact bytes object with a reference count of 1 and at least two bytes is wiped.
  if (raw != nullptr && PyBytes_CheckExact(raw) && Py_REFCNT(raw) == 1 &&
      PyBytes_GET_SIZE(raw) > 1) {
    Wipe({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(raw))});
  }
}

}  // namespace vimzo::python
