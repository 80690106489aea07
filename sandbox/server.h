// vimzo-sandbox's HTTP face: the routes of api.h and objects.h served from
// an event loop (Boost.Beast's parser over Boost.Asio). An idle or slow
// connection costs a little memory, never a thread: every request has a
// deadline for its header block and a rate floor for its body, open
// connections are capped. Each loop runs the signature checks and database
// work of its own connections, which it serves in turn.
#ifndef VIMZO_SANDBOX_SERVER_H_
#define VIMZO_SANDBOX_SERVER_H_

#include <memory>
#include <string>

#include "sandbox/options.h"

namespace vimzo::sandbox {

class Server {
 public:
  // Throws std::runtime_error when the certificate and key cannot be used.
  explicit Server(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; returns the URL served (ending in "/").
  std::string Bind();
  // Serves until Stop(); false when the server failed.
  bool Run();
  // Makes Run return soon; safe from any thread. Connections still open are
  // dropped and uploads in flight discarded.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_SERVER_H_
