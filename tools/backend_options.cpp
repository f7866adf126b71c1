/*
 * Turns the argument list into a BackendOptions or the text of a usage error. A single
 * left-to-right pass handles the flags first, then the options that consume the following
 * argument. The address and the token are settled only after that pass, because whether a token
 * may be left out depends on the final host, wherever --listen stands among the arguments. The
 * environment is not read here: its token arrives as a parameter.
 */
#include "backend_options.hpp"

#include <utility>

#include "base/host_port.hpp"

namespace tessarune::tools {
namespace {

// Split by the same code as a --listen value, so on every successful parse without --help it
// replaces the host and port defaults of BackendOptions.
constexpr const char* default_listen = "127.0.0.1:7380";
// Matches the example settings, so a demo on this machine needs no setup; never accepted on an
// address other peers can reach.
constexpr const char* loopback_default_token = "change-me";

}  // namespace

// The defaults named in this text are written out by hand; change them together with the constants
// above and the initial values in BackendConfig.
const char* const backend_usage = R"(usage: tessarune-backend [options]

Stands in for the back-end REST API of tessarune: keeps locations, categories, alarm events and
watchdog kicks in memory. GET /state gives it all as JSON, GET / as a page that refreshes itself,
GET /openapi.yaml the description of the API it stands in for (OpenAPI 3.1).

  --listen HOST:PORT     where to listen (default 127.0.0.1:7380; port 0 picks a free one)
  --base PATH            path prefix of the API (default /api)
  --token TOKEN          the bearer token every API request must carry; also read from
                         TESSARUNE_BACKEND_TOKEN. Without either, "change-me" on a loopback
                         address; on any other address a token is required.
  --fail METHOD:PATH=STATUS
                         answer such requests with STATUS instead of applying them (repeatable;
                         PATH includes the base, METHOD may be *)
  --delay METHOD:PATH=MS hold the answer to such requests back MS milliseconds (repeatable)
  --public-status        serve / and /state to every peer, not only to loopback ones
  --service-status URL   link the page to tessarune's status listener at URL
                         (e.g. http://127.0.0.1:9469: its ready, live and metrics answers)
  --record FILE          add every API request and its answer to FILE, one JSON object a
                         line, to check them against /openapi.yaml (of the Authorization
                         header only its scheme, never the token)
  --quiet                do not print a line per request
  --help                 show this text

At run time, POST /_faults {"method":"POST","path":"/api/Categories/Alarm","status":500,
"delay_ms":0,"count":1} adds a fault (count: how many requests it applies to, all when absent),
GET /_faults lists them and DELETE /_faults clears them; these need the token too.
)";

tl::expected<BackendOptions, std::string> parse_backend_args(
    const std::vector<std::string>& args, std::optional<std::string> token_from_env) {
  BackendOptions options;
  // Stays unset until --token is seen, which is how the steps after the loop know whether to fall
  // back.
  std::optional<std::string> token;
  std::string listen = default_listen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so later arguments go unchecked and no token is required; an error in an
    // earlier argument still wins.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (arg == "--public-status") {
      options.config.public_status = true;
      continue;
    }
    // Every option below takes a value, so one check serves them all, ahead of the name lookup.
    if (i + 1 >= args.size()) return tl::make_unexpected(arg + " needs a value");
    // Advancing i here keeps the value from being read as an option: for --base /v1 --quiet, i
    // goes from 0 to 1 here and the loop moves it on to 2. A repeated option overwrites the
    // earlier value, except --fail and --delay, which add up.
    const std::string& value = args[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--base") {
      options.config.base = value;
    } else if (arg == "--service-status") {
      options.config.service_status = value;
    } else if (arg == "--token") {
      token = value;
    } else if (arg == "--record") {
      options.record = value;
    } else if (arg == "--fail" || arg == "--delay") {
      auto fault =
          parse_fault_option(arg == "--fail" ? FaultOption::Fail : FaultOption::Delay, value);
      if (!fault) return tl::make_unexpected(fault.error());
      options.faults.push_back(std::move(*fault));
    } else {
      return tl::make_unexpected("unknown option " + arg);
    }
  }

  // Port 0 listens on any free port; the host is required.
  auto address = host_port::split_host_port(listen);
  if (!address || address->host.empty()) {
    return tl::make_unexpected("bad --listen value: " + listen);
  }
  // The host is moved out, so the code below must read options.host, no longer address->host.
  options.host = std::move(address->host);
  options.port = address->port;

  // Precedence is --token, then the environment, then the built-in default, which is reached only
  // for a loopback host.
  if (!token) token = std::move(token_from_env);
  if (!token) {
    if (!is_loopback_address(options.host)) {
      return tl::make_unexpected("listening on " + options.host +
                                 " needs a token: give --token or set TESSARUNE_BACKEND_TOKEN");
    }
    token = loopback_default_token;
  }
  options.config.token = std::move(*token);
  return options;
}

}  // namespace tessarune::tools
