// settings: the settings record and its reading from the XML settings file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessarune::settings {

// Read once at start-up; every value is the text found, unvalidated (empty is allowed).
struct Settings {
  std::string server_address;
  std::string rest_api_url;
  std::string bearer_token;
  std::string zef_file;
  // Optional: absent leaves the service as it was without them (every sender allowed, no
  // status listener). Their texts are read by sender_filter and status_server.
  std::optional<std::string> allowed_senders = std::nullopt;
  std::optional<std::string> status_address = std::nullopt;
  // Optional: absent leaves the back-end calls as they were (built-in roots only, no proxy).
  // Their texts are checked by restapi::read_site_network.
  std::optional<std::string> trusted_ca_file = std::nullopt;
  std::optional<std::string> proxy_url = std::nullopt;
  // Optional: absent keeps the grouped alarms in memory only, as before. Read by
  // service::GroupStateFile.
  std::optional<std::string> state_file = std::nullopt;
  // Optional: "true" or "false" (absent: false). Read by skips_revocation_check.
  std::optional<std::string> skip_revocation_check = std::nullopt;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the whole settings file at `path` as UTF-8 text. Fails with the system's error text (a
// path that is not a regular file: "not a regular file") or "stream did not contain valid
// UTF-8": what follows "Failed to open config file: ".
[[nodiscard]] tl::expected<std::string, std::string> read_settings_file(const std::string& path);

// A parse failure; `text` is what the caller logs. It never holds the bearer token.
struct SettingsError {
  std::string text;
};

// Reads the settings document: any root element, each value either as an attribute of the root
// or as a child element (matched by local name, namespace prefixes ignored), element text
// trimmed. AllowedSenders, StatusAddress, TrustedCaFile, ProxyUrl, StateFile and
// SkipRevocationCheck may be left out; the four others are required.
// Reading ends at the root's end tag. Fails with "custom: missing field `...`",
// "custom: duplicate field `...`", "Expected token Text, found ..." for a value element holding
// an element, or "Syntax: ..." with the position for XML that is not well formed.
[[nodiscard]] tl::expected<Settings, SettingsError> parse_settings(std::string_view text);

// Whether the back-end calls leave certificate revocation unchecked: for a site whose private CA
// names revocation servers that the relay cannot reach (Windows checks them inside the TLS
// handshake, and a check that cannot end in time fails the call). Fails with
// "SkipRevocationCheck: expected true or false, found `...`".
[[nodiscard]] tl::expected<bool, std::string> skips_revocation_check(const Settings& settings);

}  // namespace tessarune::settings
