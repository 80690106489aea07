// vimzo-sandbox's HTTP face: binds the routes of api.h and objects.h to a
// cpp-httplib server with a pool of worker threads.
#ifndef VIMZO_SANDBOX_SERVER_H_
#define VIMZO_SANDBOX_SERVER_H_

#include <memory>
#include <string>

#include "sandbox/api.h"
#include "sandbox/objects.h"
#include "sandbox/options.h"
#include "sandbox/store.h"

namespace httplib {
class Server;
}

namespace vimzo::sandbox {

class Server {
 public:
  explicit Server(const Options& options);
  ~Server();

  // Binds the address; returns the URL served (ending in "/").
  std::string Bind();
  // Serves until Stop(); false when the server failed.
  bool Run();
  void Stop();

 private:
  void Routes();

  Options options_;
  Clock clock_;
  Store store_;
  ObjectRoot objects_;
  Api api_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace vimzo::sandbox

#endif  // VIMZO_SANDBOX_SERVER_H_
