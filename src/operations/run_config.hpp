// run_config: everything a run takes from its settings, read and checked in one place. The run
// stops at the first finding; the settings check reports them all and adds probes of its own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "operations/sender_filter.hpp"
#include "restapi/site_network.hpp"
#include "settings.hpp"

namespace tessarune::run_config {

// What a finding is about.
enum class Setting {
  File,  // the settings file itself: not named, not readable, or not settings
  AllowedSenders,
  TrustedCaFile,
  ProxyUrl,
  SkipRevocationCheck,
  StateFile,
  StatusAddress,
};

struct Finding {
  // Spelled out so that a step can be made in place by every compiler the project builds with.
  Finding(Setting about, std::string shown) : setting(about), text(std::move(shown)) {}

  Setting setting;
  // As the settings check shows it (see run_line for the run's); never holds the bearer token.
  std::string text;
};

// A line the run logs on its way through the settings.
struct Note {
  enum class Level { Info, Warning };
  Note(Level at, std::string line) : level(at), text(std::move(line)) {}

  Level level = Level::Info;
  std::string text;
};

using Step = std::variant<Finding, Note>;

// What a run needs, as far as the settings could be read; complete when no step is a Finding.
struct RunConfig {
  std::optional<std::string> path;  // as named; absent when nothing named it
  std::optional<settings::Settings> settings;
  sender_filter::AllowedSenders senders;
  // TrustedCaFile's roots, ProxyUrl and SkipRevocationCheck.
  restapi::SiteNetwork network;
  // StatusAddress's host and port, when it is set and valid.
  std::optional<std::pair<std::string, std::uint16_t>> status_address;
  // The findings and notes in the order the run meets them. At most one finding per setting.
  std::vector<Step> steps;

  // The finding about `setting`, if there is one.
  [[nodiscard]] const Finding* finding(Setting setting) const;
};

// Reads the settings at `path` (TESSARUNE_CONFIG_FILE when absent) and checks every value the
// run derives from them: AllowedSenders, TrustedCaFile (read here: this blocks), ProxyUrl,
// SkipRevocationCheck, StateFile (not empty) and StatusAddress (not resolved). Never fails: what
// is wrong is a Finding among the steps, and checking goes on past it where the settings allow.
[[nodiscard]] RunConfig load(const std::optional<std::string>& path);

// The error line the run logs for `finding`: "Failed to open config file: ..." and
// "Failed to construct config from config file: ..." as the file's own findings say,
// "Failed to construct config from config file: <text>" for every value's.
[[nodiscard]] std::string run_line(const Finding& finding);

}  // namespace tessarune::run_config
