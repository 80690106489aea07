// The command line of vimzo-sandbox.
#ifndef VIMZO_SANDBOX_OPTIONS_H_
#define VIMZO_SANDBOX_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/api.h"
#include "sandbox/objects.h"
#include "sandbox/store.h"

namespace vimzo::sandbox {

inline constexpr int kDefaultPort = 8750;

struct Options {
  std::string address = "127.0.0.1";
  int port = kDefaultPort;
  std::string database;  // empty: in memory
  ApiConfig api;
  Micros clock_offset = 0;
  std::string cert;
  std::string key;
  int threads = 0;          // 0: one per core
  int max_connections = 0;  // 0: as many as the file limit allows
  Micros header_timeout = 10 * kMicrosPerSecond;
  std::uint64_t min_body_rate = 1024;  // bytes per second
  // Kernel send buffers that connections streaming answers take together.
  std::uint64_t stream_buffers = std::uint64_t{256} << 20;
  std::uint64_t max_database_bytes = kDefaultMaxDatabaseBytes;
  std::uint64_t max_object_bytes = kDefaultMaxObjectBytes;
  bool help = false;
};

extern const char kUsage[];

// Throws std::invalid_argument with a message for the user on a bad command line.
Options ParseOptions(const std::vector<std::string>& args);

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_OPTIONS_H_
