#include "lib/container/section.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/crypto/random.h"
#include "lib/formats/container_formats.h"
#include "lib/record/record.h"
#include "python/support/buffers.h"
#include "python/support/errors.h"
#include "python/support/instances.h"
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

// The initial counter block of a new section: the crypto entry's
// aes.create_iv(), or, while that and `random` are still the ones the entry
// held at load, the same 8 random bytes and zero fill drawn here.
struct FreshIv {
  py::object object;
  std::array<std::uint8_t, crypto::kAesCtrIvSize> own{};
  ByteView view;
};

void Draw(const Bound& bound, FreshIv& iv) {
  py::object create_iv = bound.crypto.attr("aes").attr("create_iv");
  if (create_iv.is(bound.create_iv) && py::object(bound.crypto.attr("random")).is(bound.random)) {
    crypto::FillRandom(MutableByteView(iv.own).first(crypto::kAesCtrIvSize / 2));
    iv.view = iv.own;
    return;
  }
  iv.object = create_iv();
}

}  // namespace

void DigestFailure(const Bound& bound) {
  bound.log.Error(kDigestFailure);
  Raise(bound.crypto.attr("aes").attr("DecryptionError"), kDigestFailure);
}

py::bytes Random(const Bound& bound, const py::object& count) {
  py::object random = bound.crypto.attr("random");
  if (!random.is(bound.random) || !PyLong_CheckExact(count.ptr())) return random(count);
  const Py_ssize_t size = PyLong_AsSsize_t(count.ptr());
  if (size < 0) {
    PyErr_Clear();
    return random(count);  // its own error
  }
  BytesBuilder out(static_cast<std::size_t>(size));
  crypto::FillRandom(out.view());
  return out.Release();
}

std::shared_ptr<const vimzo::container::SectionKeys> OwnSectionKeys(
    const Bound& bound, const py::handle& container_keys) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(container_keys.ptr())) !=
      bound.container_keys_class.ptr()) {
    return nullptr;
  }
  ContainerKeys* keys = FastState<ContainerKeys>(container_keys);
  if (keys == nullptr) return nullptr;
  if (!keys->section_keys) {
    auto view = [](const py::bytes& bytes) {
      return ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    };
    keys->section_keys = std::make_shared<const vimzo::container::SectionKeys>(
        view(keys->cipher_key), view(keys->mac_key));
  }
  return keys->section_keys;
}

void SealInto(const Bound& bound, const py::object& ptxt, const py::object& container_keys,
              const std::function<MutableByteView(std::size_t)>& reserve) {
  if (!PyUnicode_Check(ptxt.ptr()) && !PyBytes_Check(ptxt.ptr())) {
    Raise(PyExc_ValueError, "Can only encrypt str or bytes");
  }
  // Held for the whole call: the plaintext is read in place, also while
  // other Python code (create_iv, another thread) runs.
  const py::object held = ptxt;
  const ByteView plaintext = PlaintextOf(held);
  FreshIv iv;
  Draw(bound, iv);
  std::optional<BytesView> iv_view;
  if (iv.object) {
    iv_view.emplace(iv.object, "nonce");
    iv.view = iv_view->view();
  }
  if (auto keys = OwnSectionKeys(bound, container_keys)) {
    vimzo::container::SectionSealer sealer(keys->cipher_key(), iv.view);
    MutableByteView target = reserve(sealer.SealedSize(plaintext.size()));
    MaybeWithoutGil(plaintext.size(), [&] { sealer.Seal(keys->mac_key(), plaintext, target); });
    return;
  }
  // The steps in their order: the cipher (which refuses an unusable key or
  // IV) before the MAC key is looked up. The same names in errors as the aes
  // and hmac modules give.
  py::object cipher_key = container_keys.attr("cipher_key");
  BytesView cipher_key_view(cipher_key, "key");
  vimzo::container::SectionSealer sealer(cipher_key_view.view(), iv.view);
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

// The caller's bytes are read once: each chunk is copied into the result,
// authenticated and decrypted there, so a buffer that changes meanwhile
// (a bytearray another thread writes, a shared mapping) cannot make the
// plaintext differ from what the tag vouched for.
std::optional<py::bytes> TryDecryptSection(const Bound& bound, const py::object& ciphertxt,
                                           const py::object& container_keys) {
  // A payload without section bytes reads as an empty section: a parse error.
  // A window on container bytes is read in place, held for the whole call
  // (the caller's reference may be a member that another thread rebinds).
  const py::object held = ciphertxt;
  const std::optional<ByteView> window = SectionViewBytes(held);
  std::optional<BytesView> input;
  if (!window) input.emplace(ciphertxt.is_none() ? py::bytes() : ciphertxt, "data");
  const record::Record section =
      record::Parse(formats::kContainerSectionStruct, window ? *window : input->view()).record;
  const ByteView encrypted = section.GetBytes("encrypted");
  const ByteView iv = section.GetBytes("iv");
  const ByteView digest = section.GetBytes("digest");
  BytesBuilder out(encrypted.size());
  MutableByteView target = out.view();
  AdviseHugePages(target);

  bool valid = false;
  if (auto keys = OwnSectionKeys(bound, container_keys)) {
    valid = MaybeWithoutGil(encrypted.size(), [&] {
      return vimzo::container::OpenSection(*keys, iv, encrypted, digest, target);
    });
  } else {
    // The MAC key is looked up first, as verification comes first.
    py::object mac_key = container_keys.attr("mac_key");
    BytesView mac_key_view(mac_key, "key");
    const crypto::HmacSha384Key mac(mac_key_view.view());
    py::object cipher_key;
    std::optional<BytesView> cipher_key_view;
    try {
      cipher_key = container_keys.attr("cipher_key");
      cipher_key_view.emplace(cipher_key, "key");
    } catch (py::error_already_set&) {
      // No cipher: only the tag can be checked, and a bad one comes first.
      const bool tag_ok = MaybeWithoutGil(encrypted.size(), [&] {
        return vimzo::container::VerifySection(mac, encrypted, digest);
      });
      if (!tag_ok) return std::nullopt;
      throw;
    }
    valid = MaybeWithoutGil(encrypted.size(), [&] {
      return vimzo::container::OpenSection(cipher_key_view->view(), mac, iv, encrypted, digest,
                                           target);
    });
  }
  if (!valid) return std::nullopt;
  return out.Release();
}

py::bytes DecryptSection(const Bound& bound, const py::object& ciphertxt,
                         const py::object& container_keys) {
  std::optional<py::bytes> plaintext = TryDecryptSection(bound, ciphertxt, container_keys);
  if (!plaintext) DigestFailure(bound);
  return std::move(*plaintext);
}

}  // namespace vimzo::python::container
