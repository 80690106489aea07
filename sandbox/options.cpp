/*
 * Turns the command-line words into Options, checks each value against a fixed range, and holds
 * the help text that main prints. An option is written either as "--name value" or as
 * "--name=value". A repeated option overwrites the earlier value, except --api-key, which
 * accumulates after dropping the default key on its first use. Unknown words and out-of-range
 * values throw invalid_argument with a message meant for the user, and --cert without --key, or
 * the reverse, is refused after all words are read.
 */
#include "sandbox/options.h"

#include <charconv>
#include <stdexcept>

namespace vimzo::sandbox {

const char kUsage[] = R"(Usage: vimzo-sandbox [options]

Serves the Vimzo server routes (docs/server-routes.md) for tests and demos.
The first line printed is the URL served, e.g. "http://127.0.0.1:8750/".

  --address ADDR          address to listen on (default 127.0.0.1)
  --port PORT             port; 0 picks a free one (default 8750)
  --database PATH         SQLite database file (default: in memory), used by
                          one server at a time; objects are kept in
                          PATH.objects/
  --api-key KEY           an accepted X-Vimzo-Api-Key; repeatable
                          (default: the one key "test-api-key")
  --token-lifetime SECS   lifetime of a login token (default 3600; 0 makes
                          tokens that are expired at once)
  --page-size N           events per page, at least 2 (default 100)
  --clock-offset SECS     shift the server's clock by SECS (may be negative
                          or fractional)
  --credential-window SECS  accepted distance of a credential time from the
                          server's clock (default 300)
  --threads N             threads that serve connections, each an event loop
                          that also checks its requests' signatures
                          (default: one per core)
  --max-connections N     connections served at once; more are answered 503
                          (default: as many as the file limit allows)
  --header-timeout SECS   time a request's header block may take to arrive,
                          counted from when the connection is ready for it
                          (default 10)
  --min-body-rate BYTES   slowest average rate, in bytes per second, at which
                          a body may arrive or an answer be taken, after a
                          grace of the header timeout, which is also the
                          longest pause allowed (default 1024)
  --stream-buffers BYTES  kernel send buffers that the connections sending
                          answers over 64 KiB share, 64 KiB to 1 MiB each,
                          and a quarter of it the memory of such JSON
                          answers not yet sent; an answer that finds no
                          room is 503 (default 268435456, 256 MiB)
  --max-database-bytes BYTES  the most the database's pages may take
                          (default 1073741824, 1 GiB; at least 1048576): new
                          accounts, keys and key files stop at seven eighths
                          of it with 507, the rest is kept for what reads,
                          logins and deletes record
  --max-object-bytes BYTES  the most the objects may take together (default
                          17179869184, 16 GiB); an upload past it is 507
  --cert FILE --key FILE  serve HTTPS with this PEM certificate and key
  --help                  show this text
)";

namespace {

// from_chars accepts a leading "-" but not "+" or spaces, and a number too big for long long fails
// as well. For example, "--port 70000" throws "--port needs an integer from 0 to 65535, not
// \"70000\"".
long long Integer(const std::string& option, const std::string& text, long long min,
                  long long max) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    throw std::invalid_argument(option + " needs an integer from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

Micros Seconds(const std::string& option, const std::string& text, double min, double max) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value >= min) so that "nan", which from_chars accepts, fails both tests; "inf"
  // fails the upper bound, and forms such as "1e2" pass.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value >= min) ||
      !(value <= max)) {
    throw std::invalid_argument(option + " needs a number of seconds, not \"" + text + "\"");
  }
  // The checked number of seconds is scaled by kMicrosPerSecond.
  return static_cast<Micros>(value * kMicrosPerSecond);
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool default_keys = true;
  // About 3.15e9 seconds, the bound for lifetimes and for the clock offset in either direction.
  constexpr double kYears = 100.0 * 365 * 86400;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing goes on after --help, so a bad word later still throws before main looks at the
    // flag.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    std::string name = arg, value;
    bool inline_value = false;
    // Only words starting with "--" are split, at the first "=": "--api-key=a=b" gives the key
    // "a=b", while "-x=1" stays whole and is then refused as unknown.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    static const char* const kKnown[] = {"--address",
                                         "--port",
                                         "--database",
                                         "--api-key",
                                         "--token-lifetime",
                                         "--page-size",
                                         "--clock-offset",
                                         "--credential-window",
                                         "--threads",
                                         "--cert",
                                         "--key",
                                         "--max-connections",
                                         "--header-timeout",
                                         "--min-body-rate",
                                         "--stream-buffers",
                                         "--max-database-bytes",
                                         "--max-object-bytes"};
    bool known = false;
    for (const char* k : kKnown) known |= name == k;
    if (!known) {
      // The message tells a misspelled option (it starts with "-") apart from a stray word.
      throw std::invalid_argument(
          (arg.rfind("-", 0) == 0 ? "unknown option \"" : "unexpected argument \"") + arg + "\"");
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
      // The next word is taken as the value even if it looks like an option: "--database --port"
      // names a database file "--port".
      value = args[++i];
    }
    if (name == "--address") {
      if (value.empty()) throw std::invalid_argument("--address needs an address");
      options.address = value;
    } else if (name == "--port") {
      options.port = static_cast<int>(Integer(name, value, 0, 65535));
    } else if (name == "--database") {
      options.database = value;
    } else if (name == "--api-key") {
      if (value.empty()) throw std::invalid_argument("--api-key needs a non-empty key");
      // The first --api-key drops the default key; later ones append to the list.
      if (default_keys) options.api.api_keys.clear();
      default_keys = false;
      options.api.api_keys.push_back(value);
    } else if (name == "--token-lifetime") {
      // Zero is allowed, giving tokens that are expired as soon as they are made.
      options.api.token_lifetime = Seconds(name, value, 0, kYears);
    } else if (name == "--page-size") {
      options.api.page_size = static_cast<std::size_t>(Integer(name, value, 2, 1000000));
    } else if (name == "--clock-offset") {
      options.clock_offset = Seconds(name, value, -kYears, kYears);
    } else if (name == "--credential-window") {
      options.api.credential_window = Seconds(name, value, 1, 86400);
    } else if (name == "--threads") {
      options.threads = static_cast<int>(Integer(name, value, 1, 1024));
    } else if (name == "--max-connections") {
      options.max_connections = static_cast<int>(Integer(name, value, 1, 1000000));
    } else if (name == "--header-timeout") {
      options.header_timeout = Seconds(name, value, 0.01, 3600);
    } else if (name == "--min-body-rate") {
      options.min_body_rate = static_cast<std::uint64_t>(Integer(name, value, 1, 1LL << 40));
    } else if (name == "--stream-buffers") {
      options.stream_buffers =
          static_cast<std::uint64_t>(Integer(name, value, 64 * 1024, 1LL << 40));
    } else if (name == "--max-database-bytes") {
      options.max_database_bytes = static_cast<std::uint64_t>(
          Integer(name, value, static_cast<long long>(kMinDatabaseBytes), 1LL << 44));
    } else if (name == "--max-object-bytes") {
      // Zero is allowed: a claim of 0 bytes still succeeds, so empty uploads and uploads no larger
      // than what they replace are stored, while anything that grows is refused.
      options.max_object_bytes = static_cast<std::uint64_t>(Integer(name, value, 0, 1LL << 60));
    } else if (name == "--cert") {
      options.cert = value;
    } else if (name == "--key") {
      options.key = value;
    }
  }
  // Checked after the loop, so the two options may appear in either order.
  if (options.cert.empty() != options.key.empty()) {
    throw std::invalid_argument("--cert and --key go together");
  }
  return options;
}

}  // namespace vimzo::sandbox
