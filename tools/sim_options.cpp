#include "sim_options.hpp"

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/text.hpp"

namespace tessarune::tools {
namespace {

constexpr unsigned max_connections = 256;

// A duration is a whole number with an optional "ms" or "s" suffix; a bare number is in the
// option's own unit, so "--grace 300" and "--timeout 7" read as their help text says.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text,
                                                        std::chrono::milliseconds unit) {
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
    unit = std::chrono::milliseconds(1);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    unit = std::chrono::seconds(1);
  }
  auto number = text::parse_u32(text);
  if (!number || text.starts_with('+')) return std::nullopt;
  return unit * static_cast<std::int64_t>(*number);
}

}  // namespace

const char* const sim_usage =
    R"(usage: zefvx-sim [options] HOST:PORT [SEGMENT...]

Stands in for a ZefVX alarm system: connects to HOST:PORT, sends every segment followed by a
carriage return, waits for each reply and prints it with its latency.

Segments use escapes: \r \n \t \\ and \xHH for a raw byte (\xE9 is the ISO 8859-1 e-acute).

  --script FILE         also send the segments of FILE, one a line, after those of the command
                        line; "#" lines and blank lines are skipped; a line starting with "~"
                        holds a segment that must get no reply
  --no-reply SEGMENT    send SEGMENT and expect no reply (an undecodable segment)
  --crlf                end segments with CR LF instead of CR (the peer then sees the LF at the
                        start of the next segment)
  --timeout DURATION    how long to wait for a reply (default 7s)
  --grace DURATION      how long to watch for a reply that must not come (default 300ms)
  --watchdog MINUTES    send "[ZEF WD MINUTES " first, and again every --watchdog-every
  --watchdog-every DURATION
                        period of the watchdog kicks while holding (default 60s)
  --hold DURATION       keep each connection open this long after the last segment (default 0)
  --connections N       open N connections side by side, each sending the whole sequence
  --quiet               print only failures
  --help                show this text

DURATION is a whole number with an optional unit "ms" or "s"; without one, --grace counts
milliseconds and the others seconds.

Exit status: 0 when every expected reply came and was OK; 1 when a reply was ERROR, missing or
unexpected; 2 for a usage error or a connection that failed or was closed.
)";

std::string SimOptions::address() const { return host_port::join_host_port(host, port); }

tl::expected<SimOptions, std::string> parse_sim_args(const std::vector<std::string>& args) {
  SimOptions options;
  std::optional<std::string> address;
  bool options_ended = false;

  auto add_segment = [&](const std::string& escaped,
                         bool expect_reply) -> tl::expected<void, std::string> {
    auto segment = unescape_segment(escaped);
    if (!segment) return tl::make_unexpected(segment.error());
    options.steps.push_back({std::move(*segment), expect_reply});
    return {};
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.empty() || arg.front() != '-' || arg == "-") {
      if (!address) {
        address = arg;
        continue;
      }
      if (auto added = add_segment(arg, true); !added) return tl::make_unexpected(added.error());
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--crlf") {
      options.crlf = true;
      continue;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }

    if (i + 1 >= args.size()) return tl::make_unexpected(fmt::format("{} needs a value", arg));
    const std::string& value = args[++i];
    auto bad_value = [&] {
      return tl::make_unexpected(fmt::format("bad {} value: {}", arg, value));
    };
    auto set_duration = [&](std::chrono::milliseconds& target, std::chrono::milliseconds unit) {
      auto duration = parse_duration(value, unit);
      if (duration) target = *duration;
      return duration.has_value();
    };

    if (arg == "--script") {
      options.script_path = value;
    } else if (arg == "--no-reply") {
      if (auto added = add_segment(value, false); !added) {
        return tl::make_unexpected(added.error());
      }
    } else if (arg == "--timeout") {
      if (!set_duration(options.timeout, std::chrono::seconds(1))) return bad_value();
    } else if (arg == "--grace") {
      if (!set_duration(options.grace, std::chrono::milliseconds(1))) return bad_value();
    } else if (arg == "--watchdog-every") {
      if (!set_duration(options.watchdog_every, std::chrono::seconds(1)) ||
          options.watchdog_every.count() == 0) {
        return bad_value();
      }
    } else if (arg == "--hold") {
      if (!set_duration(options.hold, std::chrono::seconds(1))) return bad_value();
    } else if (arg == "--watchdog") {
      options.watchdog_minutes = text::parse_u32(value);
      if (!options.watchdog_minutes) return bad_value();
    } else if (arg == "--connections") {
      auto n = text::parse_u32(value);
      if (!n || *n == 0 || *n > max_connections) return bad_value();
      options.connections = *n;
    } else {
      return tl::make_unexpected(fmt::format("unknown option {}", arg));
    }
  }

  if (!address) return tl::make_unexpected(std::string("missing HOST:PORT"));
  // A peer to connect to: a host and a port other than 0.
  auto split = host_port::split_host_port(*address);
  if (!split || split->host.empty() || split->port == 0) {
    return tl::make_unexpected(fmt::format("bad HOST:PORT: {}", *address));
  }
  options.host = std::move(split->host);
  options.port = std::to_string(split->port);
  return options;
}

}  // namespace tessarune::tools
