// Load generator for vimzo-sandbox: credentialed requests per second under a
// bounded concurrent load, and the median latency of a login. Loopback only.
//
//   sandbox_load URL API_KEY [connections] [seconds] [logins]
//
// Credentials are signed before the clock starts, so the figure is what the
// server sustains, not what this process can sign.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/codec/base64.h"
#include "lib/crypto/ec_key.h"
#include "sandbox/clock.h"

namespace {

using vimzo::AsBytes;
using vimzo::codec::Base64Encode;
using vimzo::crypto::EcPrivateKey;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  int port = 0;
  std::string api_key;
};

struct Account {
  EcPrivateKey key = EcPrivateKey::Generate(vimzo::crypto::kP384GroupName);
  std::string id;
  std::string token;
};

httplib::Headers ApiHeaders(const Target& t) { return {{"X-Vimzo-Api-Key", t.api_key}}; }

void Fail(const std::string& what) {
  std::fprintf(stderr, "sandbox_load: %s\n", what.c_str());
  std::exit(1);
}

Account Register(httplib::Client& client, const Target& t) {
  Account a;
  nlohmann::json body;
  body["signingKey"] = a.key.PublicKey().ToPem();
  body["derivationKey"] = EcPrivateKey::Generate(vimzo::crypto::kP384GroupName).PublicKey().ToPem();
  auto r = client.Post("/users", ApiHeaders(t), body.dump(), "application/json");
  if (!r || r->status != 200) Fail("cannot register a user");
  a.id = nlohmann::json::parse(r->body)["userId"];
  return a;
}

void Login(httplib::Client& client, const Target& t, Account& a) {
  auto time = client.Get("/time", ApiHeaders(t));
  if (!time || time->status != 200) Fail("no time");
  const std::string challenge = nlohmann::json::parse(time->body)["time"];
  const httplib::Params params = {
      {"userId", a.id},
      {"authKeyIndex", "0"},
      {"challenge", challenge},
      {"verification", Base64Encode(a.key.SignSha384(AsBytes(challenge)))}};
  auto r = client.Get("/login", params, ApiHeaders(t));
  if (!r || r->status != 200) Fail("login refused");
  a.token = nlohmann::json::parse(r->body)["token"];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Fail("usage: sandbox_load URL API_KEY [connections] [seconds] [logins]");
  const std::string url = argv[1];
  const int connections = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 256) : 16;
  const int seconds = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 60) : 5;
  const int logins = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 1000) : 50;
  Target target;
  target.api_key = argv[2];
  const auto host_start = url.find("://") + 3;
  const auto colon = url.find(':', host_start);
  if (url.rfind("http://", 0) != 0 || colon == std::string::npos) Fail("need http://HOST:PORT/");
  target.host = url.substr(host_start, colon - host_start);
  target.port = std::atoi(url.c_str() + colon + 1);
  if (target.host != "127.0.0.1" && target.host != "localhost") Fail("loopback only");

  // The median login: "time" then "login", one after another.
  {
    httplib::Client client(target.host, target.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    Account account = Register(client, target);
    std::vector<double> ms;
    for (int i = 0; i < logins; ++i) {
      const auto start = Clock::now();
      Login(client, target, account);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("login median: %.2f ms over %d logins\n", ms[ms.size() / 2], logins);
  }

  // Signed requests for the whole run at a rate beyond what one machine
  // verifies; a connection that runs out early just ends the run sooner.
  const std::size_t per_connection =
      std::max<std::size_t>(100, static_cast<std::size_t>(seconds) * 8000 / connections);
  std::vector<Account> accounts(static_cast<std::size_t>(connections));
  std::vector<std::vector<httplib::Headers>> requests(accounts.size());
  {
    httplib::Client client(target.host, target.port);
    for (auto& a : accounts) {
      a = Register(client, target);
      Login(client, target, a);
    }
  }
  const vimzo::sandbox::Clock server_clock;
  std::vector<std::thread> signers;
  for (std::size_t c = 0; c < accounts.size(); ++c) {
    signers.emplace_back([&, c] {
      const std::string time_b64 =
          Base64Encode(AsBytes(vimzo::sandbox::FormatTime(server_clock.Now())));
      const std::string user = accounts[c].token + "," + time_b64;
      for (std::size_t i = 0; i < per_connection; ++i) {
        const std::string id = "load-" + std::to_string(c) + "-" + std::to_string(i);
        const std::string password = Base64Encode(accounts[c].key.SignSha384(AsBytes(user + id)));
        httplib::Headers h = ApiHeaders(target);
        h.emplace("X-Request-Id", id);
        h.emplace("Authorization", "Basic " + Base64Encode(AsBytes(user + ":" + password)));
        requests[c].push_back(std::move(h));
      }
    });
  }
  for (auto& s : signers) s.join();

  std::atomic<long> done{0}, failed{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t c = 0; c < accounts.size(); ++c) {
    workers.emplace_back([&, c] {
      httplib::Client client(target.host, target.port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (const auto& headers : requests[c]) {
        if (Clock::now() >= deadline) break;
        auto r = client.Get("/users/me/keys", headers);
        (r && r->status == 200 ? done : failed)++;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("credentialed: %ld requests in %.2f s = %.0f req/s (%ld refused or failed)\n",
              done.load(), elapsed, done.load() / elapsed, failed.load());
  return failed.load() == 0 ? 0 : 1;
}
