// check_config: the settings check (--check-config): the settings and the files they name, checked
// before a restart, so that a typo shows as a finding and not as a stopped service.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "operations/run_config.hpp"

namespace tessarune::check_config {

// The example settings a fresh install carries; the check asks for them to be replaced.
inline constexpr std::string_view example_token = "change-me";
inline constexpr std::string_view example_rest_api_url = "http://127.0.0.1:7380/api";

// What the checks found: one text per problem, never holding the bearer token.
struct Report {
  std::string settings_path;     // as named (or "settings" when unknown)
  run_config::RunConfig config;  // as the run would load it
  std::vector<std::string> findings;
};

// Loads the settings at `settings_path` (TESSARUNE_CONFIG_FILE when absent) as the run does
// (run_config::load) and checks every value beyond that: ServerAddress parses and resolves,
// RestApiUrl is an http or https URL with a host, the token is sendable as a header and not the
// example, ZefFile loads as definitions, the log directory (TESSARUNE_LOG_LOCATION, when set)
// exists or can be made and takes a file, StatusAddress resolves, TrustedCaFile holds a root
// where the TLS library trusts nothing short of one, and StateFile's directory exists (or can be
// made) and takes a file.
Report check_settings(const std::optional<std::string>& settings_path);

// One read of the back end's locations with the URL, token and site network of a report without
// findings. Returns "read N locations", or fails with "Failed to get locations: <error>".
tl::expected<std::string, std::string> check_online(const Report& report);

}  // namespace tessarune::check_config
