// Reading the public test vectors under tests/vectors/ for the crypto tests.
#ifndef VIMZO_TESTS_LIB_CRYPTO_VECTORS_H_
#define VIMZO_TESTS_LIB_CRYPTO_VECTORS_H_

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "lib/bytes.h"
#include "lib/codec/hex.h"

namespace vimzo::testing {

inline nlohmann::json ReadVectors(const std::string& relative_path) {
  std::string path = std::string(VIMZO_VECTORS_DIR) + "/" + relative_path;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

// A text file under tests/vectors/, or beside it through "../".
inline std::string ReadText(const std::string& relative_path) {
  std::string path = std::string(VIMZO_VECTORS_DIR) + "/" + relative_path;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Hex(const char* text) { return codec::FromHex(text); }
inline Bytes Hex(const nlohmann::json& value) { return codec::FromHex(value.get<std::string>()); }

inline std::string HexOf(ByteView bytes) { return codec::HexLower(bytes); }

// One Wycheproof test case with the group it belongs to.
struct WycheproofCase {
  const nlohmann::json& group;
  const nlohmann::json& test;

  int id() const { return test.at("tcId").get<int>(); }
  std::string result() const { return test.at("result").get<std::string>(); }
  bool HasFlag(const std::string& flag) const {
    for (const auto& f : test.at("flags")) {
      if (f.get<std::string>() == flag) return true;
    }
    return false;
  }
  // "file tcId N (comment)", for failure messages.
  std::string Describe() const {
    return "tcId " + std::to_string(id()) + " (" + test.at("comment").get<std::string>() + ")";
  }
};

// Calls `visit` for every case of a Wycheproof file and returns how many
// cases it saw, so a caller can check that none was skipped.
inline int ForEachWycheproofCase(const nlohmann::json& file,
                                 const std::function<void(const WycheproofCase&)>& visit) {
  int seen = 0;
  for (const auto& group : file.at("testGroups")) {
    for (const auto& test : group.at("tests")) {
      visit(WycheproofCase{group, test});
      ++seen;
    }
  }
  return seen;
}

}  // namespace vimzo::testing

#endif  // VIMZO_TESTS_LIB_CRYPTO_VECTORS_H_
