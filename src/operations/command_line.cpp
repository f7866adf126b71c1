#include "operations/command_line.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <tl/expected.hpp>

#include "operations/check_config.hpp"

namespace tessarune::command_line {
namespace {

constexpr std::string_view usage =
    "Usage: tessarune                 run the service (settings from TESSARUNE_CONFIG_FILE)\n"
    "       tessarune --console       the same run in a console, without the service manager:\n"
    "                                 Ctrl+C stops it (on Linux, the same as no argument)\n"
    "       tessarune --check-config [--settings PATH] [--online]\n"
    "                                 check the settings and the files they name; exit 0 when\n"
    "                                 valid, 2 when not, 69 when --online finds the back end\n"
    "                                 failing\n"
    "       tessarune --help | --version\n";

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
  auto report = check_config::check_settings(parsed->settings_path);
  for (const auto& finding : report.findings)
    err << report.settings_path << ": " << finding << "\n";
  if (!report.findings.empty()) {
    out << report.settings_path << ": " << report.findings.size()
        << (report.findings.size() == 1 ? " problem" : " problems") << " found\n";
    return exit_invalid;
  }
  out << report.settings_path << ": settings are valid\n";
  if (!parsed->online) return exit_valid;
  // Checked before: a run with --online has no findings.
  auto online = check_config::check_online(report);
  if (!online) {
    err << "back end: " << online.error() << "\n";
    return exit_unavailable;
  }
  out << "back end: " << *online << "\n";
  return exit_valid;
}

}  // namespace tessarune::command_line
