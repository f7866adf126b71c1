#include "operations/check_config.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

#include "base/host_port.hpp"
#include "operations/sender_filter.hpp"
#include "operations/status_server.hpp"
#include "platform/os.hpp"
#include "restapi/http_agent.hpp"
#include "restapi/restclient.hpp"
#include "restapi/site_network.hpp"
#include "zefdef/zefdef.hpp"

namespace tessarune::check_config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view usage =
    "Usage: tessarune                 run the service (settings from TESSARUNE_CONFIG_FILE)\n"
    "       tessarune --console       the same run in a console, without the service manager:\n"
    "                                 Ctrl+C stops it (on Linux, the same as no argument)\n"
    "       tessarune --check-config [--settings PATH] [--online]\n"
    "                                 check the settings and the files they name; exit 0 when\n"
    "                                 valid, 2 when not, 69 when --online finds the back end\n"
    "                                 failing\n"
    "       tessarune --help | --version\n";

// Empty when `host` is a literal address or the resolver finds one; else the resolver's text.
std::optional<std::string> resolve_failure(const std::string& host, const std::string& port) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return std::nullopt;
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return os::error_text(ec);
  if (results.empty()) return std::string("could not resolve to any address");
  return std::nullopt;
}

// The back end refuses a header it cannot read, and the HTTP layer will not send one: tab and
// printable ASCII only.
bool sendable_in_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void check_server_address(const settings::Settings& s, std::vector<std::string>& findings) {
  auto split = host_port::split_host_port(s.server_address);
  if (!split) {
    findings.push_back("ServerAddress `" + s.server_address + "`: " + split.error());
  } else if (auto failure = resolve_failure(split->host, std::to_string(split->port))) {
    findings.push_back("ServerAddress `" + s.server_address + "` does not resolve: " + *failure);
  }
}

void check_back_end(const settings::Settings& s, std::vector<std::string>& findings) {
  if (!restapi::is_http_url_with_host(s.rest_api_url)) {
    findings.push_back("RestApiUrl `" + restapi::shown_url(s.rest_api_url) +
                       "` is not an http or https URL with a host");
  } else if (s.rest_api_url == example_rest_api_url && s.bearer_token == example_token) {
    // The example's address is also where the back-end stand-in listens, so only beside the
    // example token does it mark a fresh install that still needs its site's values.
    findings.push_back(
        "RestApiUrl still holds the example value: set the base URL of this site's back end");
  }
  if (s.bearer_token.empty()) {
    findings.push_back("BearerToken is empty: set the token the back end issued for this site");
  } else if (!sendable_in_header(s.bearer_token)) {
    findings.push_back(
        "BearerToken has a character other than tab or printable ASCII: every back-end call "
        "would fail");
  } else if (s.bearer_token == example_token) {
    findings.push_back(
        "BearerToken still holds the example value: set the token the back end issued for this "
        "site");
  }
}

void check_definitions(const settings::Settings& s, std::vector<std::string>& findings) {
  auto loaded = zefdef::load_definitions(s.zef_file);
  if (!loaded) findings.push_back("ZefFile: " + loaded.error().text());
}

// Empty when `directory` exists (or can be made) and takes a new file; else the finding, after
// `named`.
std::optional<std::string> directory_finding(const std::string& directory,
                                             const std::string& named) {
  std::error_code ec;
  fs::create_directories(os::path_from_utf8(directory), ec);
  if (ec) return named + " cannot be created: " + os::error_text(ec);
  // Writable is what matters, and only a write tells (permissions, read-only mounts, ACLs). The
  // probe is opened as the log file is, so that it meets the same refusals.
  const auto probe = directory + static_cast<char>(fs::path::preferred_separator) +
                     ".tessarune-check-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  bool written = false;
  if (auto file = os::File::open_for_append(probe)) {
    constexpr std::string_view line = "check\n";
    auto wrote = file->write_some(line.data(), line.size());
    written = wrote && *wrote > 0;
    file->close();
    (void)os::remove_file(probe);
  }
  if (!written) return named + " is not writable";
  return std::nullopt;
}

void check_log_directory(std::vector<std::string>& findings) {
  const auto location = os::environment_variable("TESSARUNE_LOG_LOCATION");
  if (!location) return;
  const std::string& directory = *location;
  if (directory.empty()) {
    findings.push_back("TESSARUNE_LOG_LOCATION is set but empty");
    return;
  }
  if (auto finding = directory_finding(directory, "TESSARUNE_LOG_LOCATION `" + directory + "`")) {
    findings.push_back(std::move(*finding));
  }
}

// The service writes the file itself, as "<StateFile>.tmp" renamed over it: what it needs is a
// directory that takes new files, and no directory in the file's place.
void check_state_file(const std::string& path, std::vector<std::string>& findings) {
  if (path.empty()) {
    findings.push_back("StateFile is set but empty");
    return;
  }
  const auto file = os::path_from_utf8(path);
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    findings.push_back("StateFile `" + path + "` is a directory");
    return;
  }
  auto parent = file.parent_path();
  if (parent.empty()) parent = ".";
  const auto directory = os::path_to_utf8(parent);
  if (auto finding = directory_finding(directory, "StateFile directory `" + directory + "`")) {
    findings.push_back(std::move(*finding));
  }
}

void check_new_settings(const settings::Settings& s, std::vector<std::string>& findings) {
  if (s.allowed_senders) {
    auto senders = sender_filter::AllowedSenders::parse(*s.allowed_senders);
    if (!senders) findings.push_back(senders.error());
  }
  if (s.status_address) {
    auto address = status_server::parse_status_address(*s.status_address);
    if (!address) {
      findings.push_back(address.error());
    } else if (auto failure = resolve_failure(address->first, std::to_string(address->second))) {
      findings.push_back("StatusAddress `" + *s.status_address + "` does not resolve: " + *failure);
    }
  }
  // The file and the proxy are checked apart, so that one run names a fault in each.
  if (auto network = restapi::read_site_network(s.trusted_ca_file, std::nullopt); !network) {
    findings.push_back(network.error());
  } else if (s.trusted_ca_file && restapi::tls_trusts_roots_only() &&
             !restapi::holds_self_signed_root(network->extra_roots_pem)) {
    // Linux takes the same file, so only the start of every back-end call on Windows would say so.
    findings.push_back("TrustedCaFile `" + *s.trusted_ca_file +
                       "` holds no self-signed root certificate: Windows trusts a company "
                       "certificate authority only through its root, so add the root to the file");
  }
  if (s.proxy_url) {
    if (auto proxy = restapi::parse_proxy_url(*s.proxy_url); !proxy)
      findings.push_back(proxy.error());
  }
  if (s.state_file) check_state_file(*s.state_file, findings);
  if (auto skip = settings::skips_revocation_check(s); !skip) findings.push_back(skip.error());
}

// One read of the back end's locations with the settings' URL and token.
int check_online(const settings::Settings& s, std::ostream& out, std::ostream& err) {
  // Checked before: a run with --online has no findings.
  auto network = restapi::read_site_network(s.trusted_ca_file, s.proxy_url);
  if (network) network->skip_revocation_check = settings::skips_revocation_check(s).value_or(false);
  restapi::RestClient client(s.rest_api_url, s.bearer_token,
                             network ? std::move(*network) : restapi::SiteNetwork{});
  auto locations = client.get_locations();
  if (!locations) {
    err << "back end: Failed to get locations: " << locations.error().text() << "\n";
    return exit_unavailable;
  }
  out << "back end: read " << locations->locations.size() << " locations\n";
  return exit_valid;
}

struct Arguments {
  bool check = false;
  bool online = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> settings_path;
};

tl::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> args) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    if (arg == "--check-config") {
      parsed.check = true;
    } else if (arg == "--online") {
      parsed.online = true;
    } else if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--version") {
      parsed.version = true;
    } else if (arg == "--console") {
      return tl::make_unexpected("--console stands alone");
    } else if (arg == "--settings" || arg.starts_with("--settings=")) {
      if (parsed.settings_path) return tl::make_unexpected("--settings given twice");
      if (arg == "--settings") {
        if (i + 1 == args.size()) return tl::make_unexpected("--settings needs a path");
        parsed.settings_path = std::string(args[++i]);
      } else {
        parsed.settings_path = std::string(arg.substr(std::string_view("--settings=").size()));
      }
      if (parsed.settings_path->empty()) return tl::make_unexpected("--settings needs a path");
    } else {
      return tl::make_unexpected("unknown argument `" + std::string(arg) + "`");
    }
  }
  if (parsed.help || parsed.version) {
    if (parsed.check || parsed.online || parsed.settings_path || (parsed.help && parsed.version)) {
      return tl::make_unexpected("--help and --version stand alone");
    }
  } else if (!parsed.check) {
    return tl::make_unexpected("--settings and --online go with --check-config");
  }
  return parsed;
}

}  // namespace

Report check_settings(const std::optional<std::string>& settings_path) {
  Report report;
  std::optional<std::string> path = settings_path;
  if (!path) path = os::environment_variable("TESSARUNE_CONFIG_FILE");
  report.settings_path = path.value_or("settings");
  if (!path) {
    report.findings.push_back(
        "Failed to open config file: environment variable TESSARUNE_CONFIG_FILE is not set");
  } else if (auto text = settings::read_settings_file(*path); !text) {
    report.findings.push_back("Failed to open config file: " + text.error());
  } else if (auto parsed = settings::parse_settings(*text); !parsed) {
    report.findings.push_back("Failed to construct config from config file: " +
                              parsed.error().text);
  } else {
    report.settings = std::move(*parsed);
  }
  // The log directory matters even when the settings cannot be read: both stop the service.
  if (report.settings) {
    check_server_address(*report.settings, report.findings);
    check_back_end(*report.settings, report.findings);
    check_definitions(*report.settings, report.findings);
  }
  check_log_directory(report.findings);
  if (report.settings) check_new_settings(*report.settings, report.findings);
  return report;
}

bool is_console_run(std::span<const std::string_view> args) {
  return args.size() == 1 && args.front() == "--console";
}

int run_command_line(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(args);
  if (!parsed) {
    err << "tessarune: " << parsed.error() << "\n" << usage;
    return exit_usage;
  }
  if (parsed->help) {
    out << usage;
    return exit_valid;
  }
  if (parsed->version) {
    out << "tessarune " << TESSARUNE_VERSION << "\n";
    return exit_valid;
  }
  auto report = check_settings(parsed->settings_path);
  for (const auto& finding : report.findings)
    err << report.settings_path << ": " << finding << "\n";
  if (!report.findings.empty()) {
    out << report.settings_path << ": " << report.findings.size()
        << (report.findings.size() == 1 ? " problem" : " problems") << " found\n";
    return exit_invalid;
  }
  out << report.settings_path << ": settings are valid\n";
  if (parsed->online) return check_online(*report.settings, out, err);
  return exit_valid;
}

}  // namespace tessarune::check_config
