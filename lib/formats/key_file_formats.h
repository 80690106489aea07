// The byte layouts of a key file: one encrypted section (LBSection) and the
// whole file (LB: a 24-byte head, the key-ring section, the rescue section).
// docs/records.md has the tables of offsets.
#ifndef VIMZO_LIB_FORMATS_KEY_FILE_FORMATS_H_
#define VIMZO_LIB_FORMATS_KEY_FILE_FORMATS_H_

#include "lib/record/record.h"

namespace vimzo::formats {

// salt_length, salt, iv_length, iv, encrypted_length, encrypted.
extern const record::Layout kLBSection;

// version, key_ring_length, rescue_length, then the key_ring and rescue
// sections, each a kLBSection. The two lengths announce the sections' byte
// counts; reading ignores them, since sections delimit themselves.
extern const record::Layout kLB;

}  // namespace vimzo::formats

#endif  // VIMZO_LIB_FORMATS_KEY_FILE_FORMATS_H_
