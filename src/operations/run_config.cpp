#include "operations/run_config.hpp"

#include "operations/status_server.hpp"
#include "platform/os.hpp"

namespace tessarune::run_config {
namespace {

constexpr std::string_view construct_failed = "Failed to construct config from config file: ";

// The values the run derives from settings that parsed, in the order the run meets them.
void check_values(RunConfig& config) {
  const auto& s = *config.settings;
  auto& steps = config.steps;
  const auto found = [&steps](Setting setting, std::string text) {
    steps.emplace_back(std::in_place_type<Finding>, setting, std::move(text));
  };
  const auto note = [&steps](Note::Level level, std::string text) {
    steps.emplace_back(std::in_place_type<Note>, level, std::move(text));
  };
  if (auto senders = sender_filter::AllowedSenders::parse(s.allowed_senders.value_or(""))) {
    config.senders = std::move(*senders);
  } else {
    found(Setting::AllowedSenders, senders.error());
  }
  // The file and the proxy are read apart, so that one check names a fault in each.
  if (auto network = restapi::read_site_network(s.trusted_ca_file, std::nullopt)) {
    config.network = std::move(*network);
  } else {
    found(Setting::TrustedCaFile, network.error());
  }
  if (s.proxy_url) {
    if (auto proxy = restapi::parse_proxy_url(*s.proxy_url)) {
      config.network.proxy = std::move(*proxy);
    } else {
      found(Setting::ProxyUrl, proxy.error());
    }
  }
  if (auto skip = settings::skips_revocation_check(s)) {
    config.network.skip_revocation_check = *skip;
    if (*skip) {
      note(Note::Level::Warning, "Certificate revocation is not checked (SkipRevocationCheck)");
    }
  } else {
    found(Setting::SkipRevocationCheck, skip.error());
  }
  if (s.trusted_ca_file) {
    note(Note::Level::Info,
         "Trusting the certificates of " + *s.trusted_ca_file + " besides the built-in roots");
  }
  if (s.state_file && s.state_file->empty()) {
    found(Setting::StateFile, "StateFile is set but empty");
  }
  if (config.network.proxy) {
    note(Note::Level::Info, "Back-end calls go through the proxy " + config.network.proxy->shown());
  }
  if (s.status_address) {
    if (auto address = status_server::parse_status_address(*s.status_address)) {
      config.status_address = std::move(*address);
    } else {
      found(Setting::StatusAddress, address.error());
    }
  }
}

}  // namespace

const Finding* RunConfig::finding(Setting setting) const {
  for (const auto& step : steps) {
    if (const auto* found = std::get_if<Finding>(&step); found && found->setting == setting) {
      return found;
    }
  }
  return nullptr;
}

RunConfig load(const std::optional<std::string>& path) {
  RunConfig config;
  config.path = path ? path : os::environment_variable("TESSARUNE_CONFIG_FILE");
  const auto file_finding = [&config](std::string text) {
    config.steps.emplace_back(std::in_place_type<Finding>, Setting::File, std::move(text));
    return config;
  };
  if (!config.path) {
    return file_finding(
        "Failed to open config file: environment variable TESSARUNE_CONFIG_FILE is not set");
  }
  auto text = settings::read_settings_file(*config.path);
  if (!text) return file_finding("Failed to open config file: " + text.error());
  config.steps.emplace_back(std::in_place_type<Note>, Note::Level::Info,
                            "Step 2/7: Parsing configuration file (settings.xml) for settings");
  auto parsed = settings::parse_settings(*text);
  if (!parsed) return file_finding(std::string(construct_failed) + parsed.error().text);
  config.settings = std::move(*parsed);
  check_values(config);
  return config;
}

std::string run_line(const Finding& finding) {
  if (finding.setting == Setting::File) return finding.text;
  return std::string(construct_failed) + finding.text;
}

}  // namespace tessarune::run_config
