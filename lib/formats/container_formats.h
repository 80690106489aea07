// The byte layouts of a container: one encrypted section, the whole container
// (preamble, header section, content section) and the container key blob.
// docs/records.md has the tables of offsets.
#ifndef VIMZO_LIB_FORMATS_CONTAINER_FORMATS_H_
#define VIMZO_LIB_FORMATS_CONTAINER_FORMATS_H_

#include <cstddef>

#include "lib/record/record.h"

namespace vimzo::formats {

// The container id in the preamble: a UUID in bytes_le order.
inline constexpr std::size_t kOidSize = 16;

// iv_length, iv, encrypted_length, encrypted, digest_length, digest.
extern const record::Layout kContainerSectionStruct;

// version, oid (16 bytes), cipher_index, mac_index, header_length,
// content_length: the 56-byte head of a container.
extern const record::Layout kContainerPreamble;

// preamble, then the header section and the content section, each a
// kContainerSectionStruct. header_length and content_length announce the
// sections' byte counts; reading ignores them, since sections delimit
// themselves.
extern const record::Layout kContainerStruct;

// version, cipher_index, cipher_key_length, cipher_key, mac_index,
// mac_key_length, mac_key.
extern const record::Layout kContainerKeysStruct;

}  // namespace vimzo::formats

#endif  // VIMZO_LIB_FORMATS_CONTAINER_FORMATS_H_
