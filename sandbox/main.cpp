// vimzo-sandbox: the server application on one machine.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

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
    std::fprintf(stderr, "vimzo-sandbox: %s; see --help\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server, so the
  // running requests finish and the store closes cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit fails (EFBIG) like a full disk would,
  // instead of killing the server.
  signal(SIGXFSZ, SIG_IGN);
  // Blocks of over 128 KiB (long answers, request bodies) are mapped on
  // their own and given back when freed. glibc would raise that threshold
  // to the biggest block freed so far, and keep such blocks in its heaps,
  // where a crowd's long answers would stay after it left.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Every open connection holds a file descriptor: take all the system allows.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  try {
    Server server(options);
    const std::string url = server.Bind();
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    std::thread stopper([&server, stop_signals] {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      server.Stop();
    });
    const bool served = server.Run();
    // Wakes the stopper if no signal came, so that it is done with the
    // server before the server goes.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vimzo-sandbox: %s\n", e.what());
    return 1;
  }
}
