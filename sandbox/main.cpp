// vimzo-sandbox: the server application on one machine.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "sandbox/options.h"
#include "sandbox/server.h"

int main(int argc, char** argv) {
  using namespace vimzo::sandbox;
  Options options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "vimzo-sandbox: %s\n\n%s", e.what(), kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server, so the
  // workers finish their requests and the store closes cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    Server server(options);
    const std::string url = server.Bind();
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    std::thread([&server, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.Stop();
    }).detach();
    return server.Run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vimzo-sandbox: %s\n", e.what());
    return 1;
  }
}
