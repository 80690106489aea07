#include "lib/container/section.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/formats/container_formats.h"
#include "lib/record/record.h"
#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/vimzo/crypto/container_impl/container.h"

namespace vimzo::python::container {
namespace {

// The plaintext bytes of text or bytes, read in place: the UTF-8 form that
// the str object caches, or the bytes object's own buffer.
ByteView PlaintextOf(const py::object& ptxt) {
  if (PyUnicode_Check(ptxt.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(ptxt.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return AsBytes(std::string_view(data, static_cast<std::size_t>(size)));
  }
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(ptxt.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(ptxt.ptr()))};
}

// Runs `work` without the GIL when `size` bytes make that worth it. `work`
// touches no Python object.
template <typename Work>
auto MaybeWithoutGil(std::size_t size, Work work) {
  if (size < kReleaseGilSize) return work();
  py::gil_scoped_release release;
  return work();
}

}  // namespace

void SealInto(const Bound& bound, const py::object& ptxt, const py::object& container_keys,
              const std::function<MutableByteView(std::size_t)>& reserve) {
  if (!PyUnicode_Check(ptxt.ptr()) && !PyBytes_Check(ptxt.ptr())) {
    Raise(PyExc_ValueError, "Can only encrypt str or bytes");
  }
  // Held for the whole call: the plaintext is read in place, also while
  // other Python code (create_iv, another thread) runs.
  const py::object held = ptxt;
  const ByteView plaintext = PlaintextOf(held);
  py::object iv = bound.crypto.attr("aes").attr("create_iv")();
  // The steps in their order: the cipher (which refuses an unusable key or
  // IV) before the MAC key is looked up. The same names in errors as the aes
  // and hmac modules give.
  py::object cipher_key = container_keys.attr("cipher_key");
  BytesView iv_view(iv, "nonce");
  BytesView cipher_key_view(cipher_key, "key");
  vimzo::container::SectionSealer sealer(cipher_key_view.view(), iv_view.view());
  py::object mac_key = container_keys.attr("mac_key");
  BytesView mac_key_view(mac_key, "key");

  MutableByteView target = reserve(sealer.SealedSize(plaintext.size()));
  MaybeWithoutGil(plaintext.size(), [&] { sealer.Seal(mac_key_view.view(), plaintext, target); });
}

py::bytes CopyOut(ByteView bytes) {
  BytesBuilder out(bytes.size());
  MutableByteView target = out.view();
  if (bytes.size() >= kReleaseGilSize) {
    AdviseHugePages(target);
    py::gil_scoped_release release;
    std::memcpy(target.data(), bytes.data(), bytes.size());
  } else if (!bytes.empty()) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
  }
  return out.Release();
}

py::bytes EncryptSection(const Bound& bound, const py::object& ptxt,
                         const py::object& container_keys) {
  std::optional<BytesBuilder> out;
  SealInto(bound, ptxt, container_keys, [&](std::size_t size) {
    out.emplace(size);
    MutableByteView target = out->view();
    AdviseHugePages(target);
    return target;
  });
  return out->Release();
}

py::bytes DecryptSection(const Bound& bound, const py::object& ciphertxt,
                         const py::object& container_keys) {
  // A payload without section bytes reads as an empty section: a parse error.
  BytesView input(ciphertxt.is_none() ? py::bytes() : ciphertxt, "data");
  const record::Record section =
      record::Parse(formats::kContainerSectionStruct, input.view()).record;
  const ByteView encrypted = section.GetBytes("encrypted");

  py::object mac_key = container_keys.attr("mac_key");
  BytesView mac_key_view(mac_key, "key");
  const bool valid = MaybeWithoutGil(encrypted.size(), [&] {
    return vimzo::container::VerifySection(mac_key_view.view(), encrypted,
                                           section.GetBytes("digest"));
  });
  if (!valid) {
    bound.log.Error(kDigestFailure);
    Raise(bound.crypto.attr("aes").attr("DecryptionError"), kDigestFailure);
  }

  py::object cipher_key = container_keys.attr("cipher_key");
  BytesView cipher_key_view(cipher_key, "key");
  BytesBuilder out(encrypted.size());
  MutableByteView target = out.view();
  AdviseHugePages(target);
  MaybeWithoutGil(encrypted.size(), [&] {
    vimzo::container::DecryptSection(cipher_key_view.view(), section.GetBytes("iv"), encrypted,
                                     target);
  });
  return out.Release();
}

}  // namespace vimzo::python::container
