#include "operations/check_config.hpp"

#include <chrono>
#include <filesystem>

#include "base/host_port.hpp"
#include "base/resolve.hpp"
#include "base/text.hpp"
#include "platform/os.hpp"
#include "restapi/http_agent.hpp"
#include "restapi/restclient.hpp"
#include "restapi/site_network.hpp"
#include "zefdef/zefdef.hpp"

namespace tessarune::check_config {
namespace {

namespace fs = std::filesystem;

using run_config::Setting;

// Empty when `host` resolves; else the resolver's text.
std::optional<std::string> resolve_failure(const std::string& host, std::uint16_t port) {
  auto resolved = resolve::resolve(host, port);
  if (!resolved) return resolved.error();
  return std::nullopt;
}

void check_server_address(const settings::Settings& s, std::vector<std::string>& findings) {
  auto split = host_port::split_host_port(s.server_address);
  if (!split) {
    findings.push_back("ServerAddress `" + s.server_address + "`: " + split.error());
  } else if (auto failure = resolve_failure(split->host, split->port)) {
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
  } else if (!text::is_sendable_header_value(s.bearer_token)) {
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

// The run's own findings about the optional values, each followed by what the check probes
// beyond the run.
void check_run_values(const run_config::RunConfig& config, std::vector<std::string>& findings) {
  const auto& s = *config.settings;
  const auto run_finding = [&config, &findings](Setting setting) {
    const auto* found = config.finding(setting);
    if (found) findings.push_back(found->text);
    return found != nullptr;
  };
  run_finding(Setting::AllowedSenders);
  if (!run_finding(Setting::StatusAddress) && config.status_address) {
    const auto& [host, port] = *config.status_address;
    if (auto failure = resolve_failure(host, port)) {
      findings.push_back("StatusAddress `" + *s.status_address + "` does not resolve: " + *failure);
    }
  }
  if (!run_finding(Setting::TrustedCaFile) && s.trusted_ca_file &&
      restapi::tls_trusts_roots_only() &&
      !restapi::holds_self_signed_root(config.network.extra_roots_pem)) {
    // Linux takes the same file, so only the start of every back-end call on Windows would say so.
    findings.push_back("TrustedCaFile `" + *s.trusted_ca_file +
                       "` holds no self-signed root certificate: Windows trusts a company "
                       "certificate authority only through its root, so add the root to the file");
  }
  run_finding(Setting::ProxyUrl);
  if (!run_finding(Setting::StateFile) && s.state_file) check_state_file(*s.state_file, findings);
  run_finding(Setting::SkipRevocationCheck);
}

}  // namespace

Report check_settings(const std::optional<std::string>& settings_path) {
  Report report;
  report.config = run_config::load(settings_path);
  const auto& config = report.config;
  report.settings_path = config.path.value_or("settings");
  if (const auto* file = config.finding(Setting::File)) report.findings.push_back(file->text);
  // The log directory matters even when the settings cannot be read: both stop the service.
  if (config.settings) {
    check_server_address(*config.settings, report.findings);
    check_back_end(*config.settings, report.findings);
    check_definitions(*config.settings, report.findings);
  }
  check_log_directory(report.findings);
  if (config.settings) check_run_values(config, report.findings);
  return report;
}

tl::expected<std::string, std::string> check_online(const Report& report) {
  const auto& s = *report.config.settings;
  restapi::RestClient client(s.rest_api_url, s.bearer_token, report.config.network);
  auto locations = client.get_locations();
  if (!locations) {
    return tl::make_unexpected("Failed to get locations: " + locations.error().text());
  }
  return "read " + std::to_string(locations->locations.size()) + " locations";
}

}  // namespace tessarune::check_config
