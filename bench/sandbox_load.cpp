// Load generator for vimzo-sandbox on loopback (bench/sandbox_bench.sh).
//
//   sandbox_load URL API_KEY credentialed CONNECTIONS SECONDS LOGINS
//     credentialed requests per second over CONNECTIONS keep-alive
//     connections, and the median latency of a login ("time" then "login");
//   sandbox_load URL API_KEY keepalive CLIENTS SECONDS
//     CLIENTS clients on persistent connections log in at once, then ask
//     "time" and credentialed requests in turn as fast as they are answered,
//     100 of each per second of SECONDS or until SECONDS are up: whether
//     every client is answered, and the latency percentiles;
//   sandbox_load URL API_KEY slowloris CONNECTIONS SECONDS
//     CONNECTIONS connections trickle a header byte every half second (and
//     come back when the server drops them) while a probe asks "time" on a
//     new connection and a credentialed request on its own, every 10 ms:
//     the probe's latency percentiles;
//   sandbox_load URL API_KEY register FILE
//     registers a user and writes its id and private key to FILE, so that a
//     database can be filled for it before it is measured;
//   sandbox_load URL API_KEY logins COUNT
//     the median login ("time" then "login") of a new user over COUNT;
//   sandbox_load URL API_KEY events FILE START COUNT
//     the user of FILE logs in and asks COUNT times, in turn, for a page of
//     its events from START and for its "added" events: the median of each;
//   sandbox_load URL API_KEY signers CONNECTIONS SECONDS ROUNDS SERVER_PID SIGNERS...
//     for each count of SIGNERS, credentialed requests per second over
//     CONNECTIONS keep-alive connections, each request signed by one of that
//     many users picked at random, and the server's CPU time per request
//     (read from /proc/SERVER_PID): medians of ROUNDS rounds over the counts,
//     as ratios to the first. The users are registered once, the most asked
//     for;
//   sandbox_load URL API_KEY slowread CONNECTIONS SECONDS [MIB]
//     stores an object of MIB MiB (16), then CONNECTIONS connections ask for
//     it and read nothing for SECONDS: how their answers began (200 or 503),
//     how soon "time" and a small object are answered meanwhile, and how many
//     the server still holds open at the end (their memory is for the caller
//     to read, e.g. with ss -tm and /proc);
//   sandbox_load URL API_KEY slowkeys CONNECTIONS SECONDS
//     the same for the longest key list: a new user adds keys up to the most
//     an account may hold of each kind, then CONNECTIONS connections ask for
//     its key list;
//   sandbox_load https://HOST:PORT/ API_KEY tls CONNECTIONS SECONDS
//     CONNECTIONS connections send a TLS ClientHello and nothing more, are
//     held SECONDS and closed: how many the server answered.
//
// Credentials are signed before the clock starts where they can be, so the
// figures are what the server sustains, not what this process can sign.
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/codec/base64.h"
#include "lib/codec/hex.h"
#include "lib/crypto/ec_key.h"
#include "lib/crypto/random.h"
#include "sandbox/clock.h"
#include "sandbox/store.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using vimzo::AsBytes;
using vimzo::codec::Base64Encode;
using vimzo::crypto::EcPrivateKey;
using Steady = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sandbox_load: %s\n", what.c_str());
  std::exit(1);
}

struct Target {
  tcp::endpoint endpoint;
  std::string api_key;
};

double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One keep-alive connection that sends a request and reads its answer.
class Client {
 public:
  explicit Client(const Target& target) : target_(target), socket_(io_) {
    socket_.connect(target.endpoint);
    socket_.set_option(tcp::no_delay(true));
  }

  // The status and body; throws on a transport failure.
  std::pair<int, std::string> Send(http::verb method, const std::string& path,
                                   const Headers& headers = {}, const std::string& body = {}) {
    http::request<http::string_body> request{method, path, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set("X-Vimzo-Api-Key", target_.api_key);
    for (const auto& [name, value] : headers) request.set(name, value);
    if (method == http::verb::post || method == http::verb::put) {
      request.set(http::field::content_type, "application/json");
      request.body() = body;
      request.prepare_payload();
    }
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return {response.result_int(), std::move(response.body())};
  }

 private:
  const Target& target_;
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

struct Account {
  EcPrivateKey key = EcPrivateKey::Generate(vimzo::crypto::kP384GroupName);
  std::string id;
  std::string token;
};

Account Register(Client& client) {
  Account a;
  nlohmann::json body;
  body["signingKey"] = a.key.PublicKey().ToPem();
  body["derivationKey"] = EcPrivateKey::Generate(vimzo::crypto::kP384GroupName).PublicKey().ToPem();
  auto [status, answer] = client.Send(http::verb::post, "/users", {}, body.dump());
  if (status != 200) Fail("cannot register a user: " + answer);
  a.id = nlohmann::json::parse(answer)["userId"];
  return a;
}

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Login(Client& client, Account& a) {
  auto [status, time] = client.Send(http::verb::get, "/time");
  if (status != 200) Fail("no time: " + time);
  const std::string challenge = nlohmann::json::parse(time)["time"];
  const std::string verification = Base64Encode(a.key.SignSha384(AsBytes(challenge)));
  auto [login_status, answer] =
      client.Send(http::verb::get, "/login?userId=" + a.id +
                                       "&authKeyIndex=0&challenge=" + FormEncode(challenge) +
                                       "&verification=" + FormEncode(verification));
  if (login_status != 200) Fail("login refused: " + answer);
  a.token = nlohmann::json::parse(answer)["token"];
}

// The headers of one credentialed request, signed now. Request ids are the
// user's id and a count: unique on a server that outlives one run.
Headers Credentials(const Account& a, const std::string& request_id) {
  static const vimzo::sandbox::Clock server_clock;
  const std::string user =
      a.token + "," + Base64Encode(AsBytes(vimzo::sandbox::FormatTime(server_clock.Now())));
  const std::string password = Base64Encode(a.key.SignSha384(AsBytes(user + request_id)));
  return {{"X-Request-Id", request_id},
          {"Authorization", "Basic " + Base64Encode(AsBytes(user + ":" + password))}};
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles Summarise(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  return {at(0.5), at(0.99), ms.back()};
}

// Logs a new user in `logins` times and prints the median.
void LoginMedian(const Target& target, int logins) {
  Client client(target);
  Account account = Register(client);
  std::vector<double> ms;
  for (int i = 0; i < logins; ++i) {
    const auto start = Steady::now();
    Login(client, account);
    ms.push_back(Millis(Steady::now() - start));
  }
  std::printf("login median: %.2f ms over %d logins\n", Summarise(ms).p50, logins);
}

// ---- credentialed: the rate next to the machine's verification rate.

struct Rate {
  long done = 0, failed = 0;
  double seconds = 0;
};

// Sends each connection's signed requests on a connection of its own until
// they run out or SECONDS pass.
Rate SendSigned(const Target& target, const std::vector<std::vector<Headers>>& requests,
                int seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto deadline = Steady::now() + std::chrono::seconds(seconds);
  const auto start = Steady::now();
  std::vector<std::thread> workers;
  for (const auto& mine : requests) {
    workers.emplace_back([&] {
      try {
        Client client(target);
        for (const auto& headers : mine) {
          if (Steady::now() >= deadline) break;
          (client.Send(http::verb::get, "/users/me/keys", headers).first == 200 ? done : failed)++;
        }
      } catch (const std::exception&) {
        failed++;
      }
    });
  }
  for (auto& w : workers) w.join();
  return {done.load(), failed.load(), std::chrono::duration<double>(Steady::now() - start).count()};
}

// Signed requests for a run of `seconds` on `connections` connections, at a
// rate beyond what one machine verifies (a connection that runs out early
// just ends the run sooner), signed on a thread per connection. `signer`
// picks the user of each request of connection c; `ids` numbers the requests
// across calls, so that no id comes twice.
std::vector<std::vector<Headers>> SignAhead(
    int connections, int seconds, std::atomic<long>& ids,
    const std::function<const Account&(std::size_t c, std::mt19937_64& random)>& signer) {
  const std::size_t per_connection =
      std::max<std::size_t>(100, static_cast<std::size_t>(seconds) * 8000 / connections);
  std::vector<std::vector<Headers>> requests(static_cast<std::size_t>(connections));
  const long seed = ids.load();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < requests.size(); ++c) {
    threads.emplace_back([&, c] {
      std::mt19937_64 random(static_cast<std::uint64_t>(seed) + c);
      for (std::size_t i = 0; i < per_connection; ++i) {
        const Account& a = signer(c, random);
        requests[c].push_back(Credentials(a, a.id + "-" + std::to_string(ids++)));
      }
    });
  }
  for (auto& t : threads) t.join();
  return requests;
}

int Credentialed(const Target& target, int connections, int seconds, int logins) {
  LoginMedian(target, logins);

  std::vector<Account> accounts(static_cast<std::size_t>(connections));
  {
    Client client(target);
    for (auto& a : accounts) {
      a = Register(client);
      Login(client, a);
    }
  }
  std::atomic<long> ids{0};
  // Each connection signs as its own user.
  const auto requests =
      SignAhead(connections, seconds, ids,
                [&](std::size_t c, std::mt19937_64&) -> const Account& { return accounts[c]; });
  const Rate rate = SendSigned(target, requests, seconds);
  std::printf("credentialed: %ld requests in %.2f s = %.0f req/s (%ld refused or failed)\n",
              rate.done, rate.seconds, rate.done / rate.seconds, rate.failed);
  return rate.failed == 0 ? 0 : 1;
}

// ---- keepalive: every client answered, and how soon.

int KeepAlive(const Target& target, int clients, int seconds) {
  const std::size_t signed_per_client = static_cast<std::size_t>(seconds) * 100;
  std::barrier ready(clients + 1);
  std::barrier logged_in(clients + 1);
  std::barrier signed_up(clients + 1);
  std::barrier go(clients + 1);
  std::atomic<Steady::rep> deadline{0};
  std::mutex mutex;
  std::vector<double> login_ms, ms;
  std::vector<long> answered(static_cast<std::size_t>(clients), 0);
  std::atomic<long> failed{0}, credentialed_answers{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<Client> client;
      Account account;
      std::vector<Headers> requests;
      try {
        client.emplace(target);
        account = Register(*client);
      } catch (const std::exception&) {
        failed++;
      }
      ready.arrive_and_wait();
      // Every client logs in at once.
      try {
        if (client) {
          const auto start = Steady::now();
          Login(*client, account);
          const double took = Millis(Steady::now() - start);
          std::lock_guard lock(mutex);
          login_ms.push_back(took);
        }
      } catch (const std::exception&) {
        failed++;
        client.reset();
      }
      logged_in.arrive_and_wait();
      try {
        for (std::size_t i = 0; i < signed_per_client && client; ++i) {
          requests.push_back(Credentials(account, account.id + "-" + std::to_string(i)));
        }
      } catch (const std::exception&) {
        failed++;
        client.reset();
      }
      signed_up.arrive_and_wait();
      go.arrive_and_wait();
      std::vector<double> mine;
      std::size_t next = 0;
      const Steady::time_point end{Steady::duration(deadline.load())};
      try {
        // Signing may have outlasted the server's wait for a next request.
        if (client) client.emplace(target);
        // A fixed amount of work, so that rounds are alike, within the time.
        for (long i = 0; client && next < requests.size() && Steady::now() < end; ++i) {
          const bool credentialed = i % 2 == 1;
          const auto start = Steady::now();
          const int status =
              credentialed ? client->Send(http::verb::get, "/users/me/keys", requests[next++]).first
                           : client->Send(http::verb::get, "/time").first;
          mine.push_back(Millis(Steady::now() - start));
          if (status == 200) {
            answered[static_cast<std::size_t>(c)]++;
            if (credentialed) credentialed_answers++;
          } else {
            failed++;
          }
        }
      } catch (const std::exception&) {
        failed++;
      }
      std::lock_guard lock(mutex);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  ready.arrive_and_wait();
  const auto login_start = Steady::now();
  logged_in.arrive_and_wait();
  const double login_wall = Millis(Steady::now() - login_start);
  // The clients sign; the measured run starts when all are done.
  signed_up.arrive_and_wait();
  const auto start = Steady::now();
  deadline = (start + std::chrono::seconds(seconds)).time_since_epoch().count();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  const long fewest = *std::min_element(answered.begin(), answered.end());
  long total = 0;
  for (long n : answered) total += n;
  const Percentiles logins = Summarise(login_ms), latency = Summarise(ms);
  std::printf(
      "keepalive logins: %zu of %d clients logged in at once, p99 %.1f ms "
      "(all done in %.0f ms)\n",
      login_ms.size(), clients, logins.p99, login_wall);
  std::printf(
      "keepalive: %d clients, %ld answers (%ld credentialed) in %.2f s = %.0f req/s, fewest "
      "answers to one client %ld, latency p50 %.2f ms p99 %.2f ms max %.2f ms, %ld failed\n",
      clients, total, credentialed_answers.load(), elapsed, total / elapsed, fewest, latency.p50,
      latency.p99, latency.max, failed.load());
  return failed.load() == 0 && fewest > 0 ? 0 : 1;
}

// ---- slowloris: connections that never finish their header block.

class SlowConnection : public std::enable_shared_from_this<SlowConnection> {
 public:
  SlowConnection(net::io_context& io, const Target& target, std::atomic<long>& open,
                 std::atomic<long>& dropped, const std::atomic<bool>& stop)
      : io_(io),
        socket_(io),
        timer_(io),
        target_(target),
        open_(open),
        dropped_(dropped),
        stop_(stop) {}

  void Start() {
    socket_.async_connect(target_.endpoint, [self = shared_from_this()](auto ec) {
      if (ec) return self->Again();
      self->open_++;
      self->connected_ = true;
      self->Watch();
      self->Write("GET /time HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    });
  }

 private:
  // A read that ends only when the server drops the connection.
  void Watch() {
    socket_.async_read_some(net::buffer(sink_), [self = shared_from_this()](auto ec, auto) {
      if (!ec) return self->Watch();
      if (self->connected_) {
        self->connected_ = false;
        self->open_--;
        self->dropped_++;
      }
      self->timer_.cancel();
    });
  }

  void Write(std::string bytes) {
    pending_ = std::move(bytes);
    net::async_write(socket_, net::buffer(pending_), [self = shared_from_this()](auto ec, auto) {
      if (ec) return self->Again();
      self->timer_.expires_after(std::chrono::milliseconds(500));
      self->timer_.async_wait([self](auto wait_ec) {
        if (self->stop_) return;
        if (wait_ec || !self->connected_) return self->Again();
        self->Write("a");
      });
    });
  }

  void Again() {
    if (stop_) return;
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::make_shared<SlowConnection>(io_, target_, open_, dropped_, stop_)->Start();
  }

  net::io_context& io_;
  tcp::socket socket_;
  net::steady_timer timer_;
  const Target& target_;
  std::atomic<long>& open_;
  std::atomic<long>& dropped_;
  const std::atomic<bool>& stop_;
  bool connected_ = false;
  std::string pending_;
  char sink_[512];
};

int Slowloris(const Target& target, int connections, int seconds) {
  net::io_context io;
  std::atomic<long> open{0}, dropped{0};
  std::atomic<bool> stop{false};
  for (int i = 0; i < connections; ++i) {
    std::make_shared<SlowConnection>(io, target, open, dropped, stop)->Start();
  }
  std::thread attacker([&io] { io.run(); });
  for (int i = 0; i < 100 && open.load() < connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long open_at_start = open.load();

  Client prober(target);
  Account account = Register(prober);
  Login(prober, account);
  std::vector<double> time_ms, credentialed_ms;
  long failed = 0;
  long min_open = open_at_start;
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  for (long i = 0; Steady::now() < end; ++i) {
    try {
      const auto start = Steady::now();
      Client fresh(target);
      if (fresh.Send(http::verb::get, "/time").first != 200) failed++;
      time_ms.push_back(Millis(Steady::now() - start));
      const Headers credentials = Credentials(account, account.id + "-" + std::to_string(i));
      const auto signed_start = Steady::now();
      if (prober.Send(http::verb::get, "/users/me/keys", credentials).first != 200) failed++;
      credentialed_ms.push_back(Millis(Steady::now() - signed_start));
    } catch (const std::exception&) {
      failed++;
    }
    min_open = std::min(min_open, open.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  io.stop();
  attacker.join();
  const Percentiles t = Summarise(time_ms), c = Summarise(credentialed_ms);
  std::printf(
      "slowloris: %ld of %d slow connections open at the start, at least %ld throughout, "
      "%ld dropped by the server\n",
      open_at_start, connections, min_open, dropped.load());
  std::printf(
      "slowloris probe: \"time\" on a new connection p50 %.2f ms p99 %.2f ms max %.2f ms; "
      "credentialed p50 %.2f ms p99 %.2f ms max %.2f ms; %zu probes, %ld failed\n",
      t.p50, t.p99, t.max, c.p50, c.p99, c.max, time_ms.size(), failed);
  return failed == 0 ? 0 : 1;
}

// ---- register, events: event pages of a user whose log was filled.

int RegisterInto(const Target& target, const std::string& path) {
  Client client(target);
  const Account account = Register(client);
  std::ofstream out(path, std::ios::trunc);
  out << account.id << "\n" << account.key.ToPem();
  out.close();
  if (!out) Fail("cannot write " + path);
  return 0;
}

int EventPages(const Target& target, const std::string& path, long start, int count) {
  std::ifstream in(path);
  Account account;
  std::getline(in, account.id);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  if (account.id.empty()) Fail("no account in " + path);
  account.key = EcPrivateKey::FromPem(AsBytes(pem));
  Client client(target);
  Login(client, account);
  // Request ids unique across runs on one server.
  const std::string run = vimzo::codec::HexLower(vimzo::crypto::RandomBytes(8));
  std::vector<Headers> requests;
  for (int i = 0; i < 2 * count; ++i) {
    requests.push_back(Credentials(account, run + "-" + std::to_string(i)));
  }
  const std::string targets[] = {"/events?type=keysFile&start=" + std::to_string(start),
                                 "/events?type=keysFile&action=added"};
  std::vector<double> ms[2];
  for (int i = 0; i < 2 * count; ++i) {
    const auto begin = Steady::now();
    auto [status, answer] = client.Send(http::verb::get, targets[i % 2], requests[i]);
    ms[i % 2].push_back(Millis(Steady::now() - begin));
    if (status != 200) Fail("events refused: " + answer);
  }
  std::printf("event pages: from %ld p50 %.3f ms, \"added\" p50 %.3f ms over %d each\n", start,
              Summarise(ms[0]).p50, Summarise(ms[1]).p50, count);
  return 0;
}

// ---- signers: credentialed requests spread over many users.

// The CPU time process `pid` has used so far, in seconds (0 when unknown).
double CpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: the state is the
  // third field, user and system time the 14th and 15th.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Signers(const Target& target, int connections, int seconds, int rounds, int server_pid,
            const std::vector<int>& sizes) {
  const auto most = static_cast<std::size_t>(*std::max_element(sizes.begin(), sizes.end()));
  std::vector<Account> accounts;
  {
    const auto start = Steady::now();
    std::vector<std::vector<Account>> made(static_cast<std::size_t>(connections));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (auto& mine : made) {
      threads.emplace_back([&] {
        Client client(target);
        while (next++ < most) {
          mine.push_back(Register(client));
          Login(client, mine.back());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& mine : made) std::move(mine.begin(), mine.end(), std::back_inserter(accounts));
    std::printf("signers: %zu users registered and logged in in %.1f s\n", accounts.size(),
                std::chrono::duration<double>(Steady::now() - start).count());
  }
  std::atomic<long> ids{0};
  // Rounds over every size in turn, so that a busy spell of a shared machine
  // does not fall on one size alone; medians at the end.
  std::vector<std::vector<double>> rates(sizes.size()), cpu_ms(sizes.size());
  int status = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const auto users = static_cast<std::size_t>(sizes[s]);
      const auto requests = SignAhead(connections, seconds, ids,
                                      [&](std::size_t, std::mt19937_64& random) -> const Account& {
                                        return accounts[random() % users];
                                      });
      const double cpu_before = CpuSeconds(server_pid);
      const Rate rate = SendSigned(target, requests, seconds);
      const double cpu = CpuSeconds(server_pid) - cpu_before;
      rates[s].push_back(rate.done / rate.seconds);
      cpu_ms[s].push_back(rate.done > 0 ? 1000 * cpu / static_cast<double>(rate.done) : 0.0);
      std::printf(
          "round %d, %zu signers: %ld requests in %.2f s = %.0f req/s, server CPU %.3f ms a "
          "request (%ld refused or failed)\n",
          round, users, rate.done, rate.seconds, rates[s].back(), cpu_ms[s].back(), rate.failed);
      std::fflush(stdout);
      if (rate.failed != 0) status = 1;
    }
  }
  const auto median = [](std::vector<double> values) { return Summarise(std::move(values)).p50; };
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::printf(
        "signers %d: median %.0f req/s, %.2fx of %d signers; server CPU %.3f ms a request, "
        "%.2fx\n",
        sizes[s], median(rates[s]), median(rates[s]) / median(rates[0]), sizes[0],
        median(cpu_ms[s]), median(cpu_ms[s]) / median(cpu_ms[0]));
  }
  return status;
}

// ---- slowread, slowkeys: connections that ask for a long answer and read
// nothing.

constexpr char kProbePath[] = "/objects/bench/probe";

// The status an answer began with, peeked at so that nothing is taken; 0
// when none came within a few seconds.
int PeekStatus(tcp::socket& socket) {
  struct timeval wait = {5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char head[12];
  if (recv(socket.native_handle(), head, sizeof head, MSG_PEEK | MSG_WAITALL) != sizeof head) {
    return 0;
  }
  return std::atoi(std::string(head + 9, 3).c_str());
}

// Sends each request on a connection of its own and reads nothing for
// SECONDS: how the answers began, how soon "time" and a small object were
// answered meanwhile on connections of their own, and how many of the
// connections the server still held at the end.
int IdleCrowd(const Target& target, const char* mode, const std::string& what,
              const std::vector<std::string>& requests, int seconds) {
  {
    Client client(target);
    if (client.Send(http::verb::put, kProbePath, {}, std::string(4096, 'p')).first != 200) {
      Fail("cannot store the probe's object");
    }
  }
  net::io_context io;
  std::vector<tcp::socket> sockets;
  for (const std::string& request : requests) {
    sockets.emplace_back(io).connect(target.endpoint);
    net::write(sockets.back(), net::buffer(request));
  }
  const auto start = Steady::now();
  std::printf("%s: %zu connections asked for %s and read nothing for %d s\n", mode, requests.size(),
              what.c_str(), seconds);
  std::fflush(stdout);
  std::map<int, int> statuses;
  for (auto& socket : sockets) statuses[PeekStatus(socket)]++;
  std::vector<double> time_ms, object_ms;
  long failed = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      auto begin = Steady::now();
      Client fresh(target);
      if (fresh.Send(http::verb::get, "/time").first != 200) failed++;
      time_ms.push_back(Millis(Steady::now() - begin));
      begin = Steady::now();
      Client other(target);
      if (other.Send(http::verb::get, kProbePath).first != 200) failed++;
      object_ms.push_back(Millis(Steady::now() - begin));
    } catch (const std::exception&) {
      failed++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  // A connection the server dropped was reset or closed by it.
  int open = 0;
  for (auto& socket : sockets) {
    struct tcp_info info;
    socklen_t size = sizeof info;
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_ESTABLISHED) {
      ++open;
    }
  }
  std::string began;
  for (const auto& [status, count] : statuses) {
    began += (began.empty() ? "" : ", ") + std::to_string(count) + " " +
             (status == 0 ? std::string("none") : std::to_string(status));
  }
  const Percentiles t = Summarise(time_ms), o = Summarise(object_ms);
  std::printf("%s: answers began %s\n", mode, began.c_str());
  std::printf(
      "%s probe: \"time\" p50 %.2f ms max %.2f ms, a 4 KiB object p50 %.2f ms max %.2f ms; %ld "
      "failed\n",
      mode, t.p50, t.max, o.p50, o.max, failed);
  std::printf("%s: %d of %zu connections neither reset nor closed after %d s\n", mode, open,
              requests.size(), seconds);
  return failed == 0 ? 0 : 1;
}

int SlowRead(const Target& target, int connections, int seconds, int mib) {
  const std::string path = "/objects/bench/slow-read";
  {
    Client client(target);
    const std::string object(static_cast<std::size_t>(mib) << 20, 'x');
    if (client.Send(http::verb::put, path, {}, object).first != 200)
      Fail("cannot store the object");
  }
  const std::vector<std::string> requests(static_cast<std::size_t>(connections),
                                          "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return IdleCrowd(target, "slowread", "a " + std::to_string(mib) + " MiB object", requests,
                   seconds);
}

// The longest key list: a user with as many keys of each kind as an
// account may hold (the same list from a server without that cap).
int SlowKeys(const Target& target, int connections, int seconds) {
  Client client(target);
  Account account = Register(client);
  Login(client, account);
  // Request ids unique across runs on one server.
  const std::string run = vimzo::codec::HexLower(vimzo::crypto::RandomBytes(8));
  long ids = 0;
  auto next_id = [&] { return run + "-" + std::to_string(ids++); };
  for (const char* kind : {"signingKeys", "derivationKeys"}) {
    nlohmann::json body;
    body["keyType"] = kind;
    body["pubKey"] = account.key.PublicKey().ToPem();
    // Index 0 came with the account.
    for (std::int64_t i = 1; i < vimzo::sandbox::kMaxKeysPerKind; ++i) {
      auto [status, answer] = client.Send(http::verb::post, "/users/me/keys",
                                          Credentials(account, next_id()), body.dump());
      if (status != 200) Fail("cannot add a key: " + answer);
    }
  }
  const auto [status, list] =
      client.Send(http::verb::get, "/users/me/keys", Credentials(account, next_id()));
  if (status != 200) Fail("no key list: " + list);
  std::vector<std::string> requests;
  for (int i = 0; i < connections; ++i) {
    std::string request =
        "GET /users/me/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimzo-Api-Key: " + target.api_key +
        "\r\n";
    for (const auto& [name, value] : Credentials(account, next_id())) {
      request += name + ": " + value + "\r\n";
    }
    requests.push_back(request + "\r\n");
  }
  return IdleCrowd(target, "slowkeys", "a key list of " + std::to_string(list.size()) + " bytes",
                   requests, seconds);
}

// ---- tls: half-open TLS connections (a ClientHello and nothing more).

int TlsHalfOpen(const Target& target, int connections, int seconds) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  if (!context) Fail("no TLS context");
  net::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < connections; ++i) {
    // The hello comes from a client whose handshake then goes no further.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());
    char* hello = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl.get()), &hello);
    if (size <= 0) Fail("no ClientHello");
    sockets.emplace_back(io).connect(target.endpoint);
    net::write(sockets.back(), net::buffer(hello, static_cast<std::size_t>(size)));
  }
  int answered = 0;
  for (auto& socket : sockets) {
    struct timeval wait = {5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[4096];
    if (recv(socket.native_handle(), answer, sizeof answer, 0) > 0) ++answered;
  }
  std::printf("tls: %d connections sent a ClientHello, %d answered; held %d s\n", connections,
              answered, seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return answered == connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Fail(
        "usage: sandbox_load URL API_KEY "
        "credentialed|keepalive|slowloris|slowread|slowkeys|tls ...");
  }
  const std::string url = argv[1];
  const std::string mode = argv[3];
  auto number = [&](int index, int fallback, int low, int high) {
    return argc > index ? std::clamp(std::atoi(argv[index]), low, high) : fallback;
  };
  // Each connection is a file descriptor.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Target target;
  target.api_key = argv[2];
  const auto host_start = url.find("://") + 3;
  const auto colon = url.find(':', host_start);
  if ((url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) ||
      colon == std::string::npos) {
    Fail("need http://HOST:PORT/ (https:// for tls)");
  }
  const std::string host = url.substr(host_start, colon - host_start);
  if (host != "127.0.0.1") Fail("loopback only");
  target.endpoint = tcp::endpoint(net::ip::make_address(host),
                                  static_cast<unsigned short>(std::atoi(url.c_str() + colon + 1)));
  try {
    if (mode == "credentialed") {
      return Credentialed(target, number(4, 32, 1, 1024), number(5, 5, 1, 60),
                          number(6, 50, 1, 1000));
    }
    if (mode == "keepalive") return KeepAlive(target, number(4, 100, 1, 1000), number(5, 5, 1, 60));
    if (mode == "slowloris")
      return Slowloris(target, number(4, 1000, 1, 10000), number(5, 5, 1, 60));
    if (mode == "register" && argc > 4) return RegisterInto(target, argv[4]);
    if (mode == "logins") {
      LoginMedian(target, number(4, 20, 1, 10000));
      return 0;
    }
    if (mode == "events" && argc > 5) {
      return EventPages(target, argv[4], std::atol(argv[5]), number(6, 20, 1, 10000));
    }
    if (mode == "signers") {
      std::vector<int> sizes;
      for (int i = 8; i < argc; ++i) sizes.push_back(std::clamp(std::atoi(argv[i]), 1, 1'000'000));
      if (sizes.empty()) Fail("signers: give the numbers of users");
      return Signers(target, number(4, 32, 1, 1024), number(5, 5, 1, 60), number(6, 3, 1, 100),
                     number(7, 0, 0, std::numeric_limits<int>::max()), sizes);
    }
    if (mode == "slowread") {
      return SlowRead(target, number(4, 300, 1, 10000), number(5, 5, 1, 600),
                      number(6, 16, 1, 256));
    }
    if (mode == "slowkeys") return SlowKeys(target, number(4, 300, 1, 10000), number(5, 5, 1, 600));
    if (mode == "tls") return TlsHalfOpen(target, number(4, 2000, 1, 20000), number(5, 2, 0, 60));
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  Fail("unknown mode \"" + mode + "\"");
}
