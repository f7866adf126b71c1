#include "operations/check_config.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "operations/command_line.hpp"
#include "support/certificates.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/platform.hpp"

namespace tessarune::check_config {
namespace {

using command_line::exit_invalid;
using command_line::exit_unavailable;
using command_line::exit_usage;
using command_line::exit_valid;
using command_line::is_console_run;
using command_line::run_command_line;

constexpr const char* zefdef = R"(<ZefDefs><Location Code="12" Name="Hal 2">
  <Alarm Code="3" Name="Brandmelding"/></Location></ZefDefs>)";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string_view> args) {
  std::ostringstream out, err;
  int status = run_command_line(args, out, err);
  return {status, out.str(), err.str()};
}

// A settings document with the given values; `extra` goes inside the root.
std::string settings_xml(const std::string& server, const std::string& url,
                         const std::string& token, const std::string& zef_file,
                         const std::string& extra = "") {
  return "<Settings><ServerAddress>" + server + "</ServerAddress><RestApiUrl>" + url +
         "</RestApiUrl><BearerToken>" + token + "</BearerToken><ZefFile>" + zef_file +
         "</ZefFile>" + extra + "</Settings>";
}

class CheckConfig : public ::testing::Test {
 public:  // the cases' lambdas reach in through a reference
  void SetUp() override {
    env_.set("TESSARUNE_CONFIG_FILE", std::nullopt);
    env_.set("TESSARUNE_LOG_LOCATION", std::nullopt);
    zef_ = dir_.write("zefdef.xml", zefdef);
  }

  std::string valid(const std::string& extra = "") {
    return settings_xml("127.0.0.1:7300", "https://backend.example/api", "site-SECRET", zef_,
                        extra);
  }

  // Checks the settings at `path`: valid when `finding` is empty, else the first finding starts
  // with it.
  static void expect_check(const std::string& path, const std::string& finding) {
    auto outcome = run({"--check-config", "--settings", path});
    if (finding.empty()) {
      EXPECT_EQ(outcome.status, exit_valid) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, exit_invalid);
      EXPECT_TRUE(outcome.err.starts_with(path + ": " + finding)) << outcome.err;
    }
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::string zef_;
};

TEST_F(CheckConfig, FindingsPerKindOfFault) {
  struct Case {
    const char* name;
    std::function<std::string(CheckConfig&)> settings;  // the file's text; "" for no file
    std::vector<std::string> findings;                  // in order
  };
  const std::string missing_zef = dir_.file("nowhere.xml");
  const std::string file_missing = testing::failure_text(testing::Failure::FileMissing);
  const Case cases[] = {
      {"valid, with the optional values",
       [](CheckConfig& t) {
         return t.valid(
             "<AllowedSenders>192.0.2.10, 10.20.0.0/16 2001:db8::/32</AllowedSenders>"
             "<StatusAddress>127.0.0.1:9469</StatusAddress>");
       },
       {}},
      {"no settings file",
       [](CheckConfig&) { return std::string(); },
       {"Failed to open config file: " + file_missing}},
      {"settings that do not parse",
       [](CheckConfig&) { return std::string("<S><ServerAddress>a</ServerAddress></S>"); },
       {"Failed to construct config from config file: custom: missing field `RestApiUrl`"}},
      {"server address without a port",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1", "http://h/api", "site-SECRET", t.zef_);
       },
       {"ServerAddress `127.0.0.1`: invalid socket address"}},
      {"server port out of range",
       [](CheckConfig& t) {
         return settings_xml("[::1]:70000", "http://h/api", "site-SECRET", t.zef_);
       },
       {"ServerAddress `[::1]:70000`: invalid port value"}},
      {"back end URL of another scheme",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:1", "ftp://h/api", "site-SECRET", t.zef_);
       },
       {"RestApiUrl `ftp://h/api` is not an http or https URL with a host"}},
      {"back end URL with credentials and a query, of another scheme",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:1", "ftp://relay:pw-SECRET@h/api?key=k-SECRET&amp;x=1",
                             "site-SECRET", t.zef_);
       },
       {"RestApiUrl `ftp://***@h/api?key=***&x=***` is not an http or https URL with a host"}},
      {"back end URL whose password holds a slash",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:1", "http://relay:pw/SECRET@h/api", "site-SECRET", t.zef_);
       },
       {"RestApiUrl `http://***@h/api` is not an http or https URL with a host"}},
      {"back end URL without a scheme",
       [](CheckConfig& t) { return settings_xml("127.0.0.1:1", "h/api", "site-SECRET", t.zef_); },
       {"RestApiUrl `h/api` is not an http or https URL with a host"}},
      {"token with a line break",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:1", "http://h", "site&#10;SECRET", t.zef_);
       },
       {"BearerToken has a character other than tab or printable ASCII: every back-end call "
        "would fail"}},
      {"empty token",
       [](CheckConfig& t) { return settings_xml("127.0.0.1:1", "http://h", "", t.zef_); },
       {"BearerToken is empty: set the token the back end issued for this site"}},
      {"the example values of a fresh install",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:7300", std::string(example_rest_api_url),
                             std::string(example_token), t.zef_);
       },
       {"RestApiUrl still holds the example value: set the base URL of this site's back end",
        "BearerToken still holds the example value: set the token the back end issued for this "
        "site"}},
      {"the example back end's address with a site's token (the stand-in's address)",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:7300", std::string(example_rest_api_url), "site-SECRET",
                             t.zef_);
       },
       {}},
      {"definitions file missing",
       [&missing_zef](CheckConfig&) {
         return settings_xml("127.0.0.1:1", "http://h", "site-SECRET", missing_zef);
       },
       {"ZefFile: The file '" + missing_zef + "' could not be found"}},
      {"definitions that do not load",
       [](CheckConfig& t) {
         return settings_xml("127.0.0.1:1", "http://h", "site-SECRET",
                             t.dir_.write("bad.xml", "<ZefDefs><Location></ZefDefs>"));
       },
       {"ZefFile: Invalid XML detected: mismatched tag at line 1 column 22"}},
      {"invalid allow-list entry",
       [](CheckConfig& t) {
         return t.valid("<AllowedSenders>10.0.0.0/8 10.1.2.3/40</AllowedSenders>");
       },
       {"AllowedSenders: invalid entry `10.1.2.3/40`: prefix length is not a number from 0 to 32"}},
      {"the site's CA file and proxy",
       [](CheckConfig& t) {
         // A real root: on Windows a file without one is a finding of its own.
         return t.valid("<TrustedCaFile>" + t.dir_.write("ca.pem", testing::company_root_pem) +
                        "</TrustedCaFile><ProxyUrl>http://relay:pw-SECRET@127.0.0.1:3128"
                        "</ProxyUrl>");
       },
       {}},
      {"CA file missing, proxy malformed",
       [&missing_zef](CheckConfig& t) {
         return t.valid("<TrustedCaFile>" + missing_zef +
                        "</TrustedCaFile><ProxyUrl>https://relay:pw-SECRET@h:3128</ProxyUrl>");
       },
       {"TrustedCaFile `" + missing_zef + "`: " + file_missing,
        "ProxyUrl: only an http:// proxy is supported (expected "
        "http://[user:password@]host:port)"}},
      {"CA file holding a key",
       [](CheckConfig& t) {
         return t.valid("<TrustedCaFile>" +
                        t.dir_.write("key.pem", "-----BEGIN PRIVATE KEY-----\n") +
                        "</TrustedCaFile>");
       },
       {"TrustedCaFile `" + dir_.file("key.pem") + "`: line 1: PRIVATE KEY is not a certificate"}},
      {"proxy malformed",
       [](CheckConfig& t) { return t.valid("<ProxyUrl>http://relay:pw-SECRET@h</ProxyUrl>"); },
       {"ProxyUrl: invalid socket address (expected http://[user:password@]host:port)"}},
      {"invalid status address",
       [](CheckConfig& t) { return t.valid("<StatusAddress>9469</StatusAddress>"); },
       {"StatusAddress: invalid address `9469`: invalid socket address"}},
      {"several faults, each named",
       [](CheckConfig& t) {
         return settings_xml("x", "https://backend.example", "site-SECRET", t.zef_,
                             "<AllowedSenders>everyone</AllowedSenders>");
       },
       {"ServerAddress `x`: invalid socket address",
        "AllowedSenders: invalid entry `everyone`: not an IPv4 or IPv6 address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = c.settings(*this);
    const auto path = dir_.file("settings.xml");
    std::filesystem::remove(path);
    if (!text.empty()) dir_.write("settings.xml", text);

    auto outcome = run({"--check-config", "--settings", path});
    std::string expected_err;
    for (const auto& finding : c.findings) expected_err += path + ": " + finding + "\n";
    EXPECT_EQ(outcome.err, expected_err);
    if (c.findings.empty()) {
      EXPECT_EQ(outcome.status, exit_valid);
      EXPECT_EQ(outcome.out, path + ": settings are valid\n");
    } else {
      EXPECT_EQ(outcome.status, exit_invalid);
      EXPECT_EQ(outcome.out, path + ": " + std::to_string(c.findings.size()) +
                                 (c.findings.size() == 1 ? " problem" : " problems") + " found\n");
    }
    EXPECT_EQ(outcome.err.find("SECRET"), std::string::npos);
    EXPECT_EQ(outcome.out.find("SECRET"), std::string::npos);
  }
}

TEST_F(CheckConfig, SettingsPathFromTheEnvironmentAsAtStartUp) {
  auto outcome = run({"--check-config"});
  EXPECT_EQ(outcome.status, exit_invalid);
  EXPECT_EQ(outcome.err,
            "settings: Failed to open config file: environment variable TESSARUNE_CONFIG_FILE is "
            "not set\n");

  const auto path = dir_.write("from-env.xml", valid());
  testing::set_environment_variable("TESSARUNE_CONFIG_FILE", path);
  outcome = run({"--check-config"});
  EXPECT_EQ(outcome.status, exit_valid) << outcome.err;
  EXPECT_EQ(outcome.out, path + ": settings are valid\n");
  // --settings wins over the environment.
  outcome = run({"--check-config", "--settings=" + dir_.file("other.xml")});
  EXPECT_EQ(outcome.status, exit_invalid);
}

TEST_F(CheckConfig, LogDirectory) {
  const auto path = dir_.write("settings.xml", valid());
  const auto blocker = dir_.write("a-file", "x");
  struct Case {
    std::string location;
    std::string finding;  // "" when none
  };
  const Case cases[] = {
      {dir_.file("logs/deeper"), ""},  // created with its parents
      {dir_.path().string(), ""},
      {blocker + "/logs", "TESSARUNE_LOG_LOCATION `" + blocker + "/logs` cannot be created: "},
      {"", "TESSARUNE_LOG_LOCATION is set but empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    testing::set_environment_variable("TESSARUNE_LOG_LOCATION", c.location);
    expect_check(path, c.finding);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("logs/deeper")));
  // The probe file is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("logs/deeper")));
}

// The service writes "<StateFile>.tmp" beside the file and renames it over: the directory must
// take new files, and the name must not be a directory.
TEST_F(CheckConfig, StateFile) {
  const auto blocker = dir_.write("a-file", "x");
  std::filesystem::create_directory(dir_.path() / "taken");
  struct Case {
    std::string state_file;
    std::string finding;  // "" when none
  };
  const Case cases[] = {
      {dir_.file("state/deeper/state.json"), ""},  // its directory created with its parents
      {dir_.file("state.json"), ""},
      {blocker + "/state.json", "StateFile directory `" + blocker + "` cannot be created: "},
      {dir_.file("taken"), "StateFile `" + dir_.file("taken") + "` is a directory"},
      {"", "StateFile is set but empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_file);
    const auto path =
        dir_.write("settings.xml", valid("<StateFile>" + c.state_file + "</StateFile>"));
    expect_check(path, c.finding);
  }
  // Checking writes no state: the probe is gone, and no state file was made.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("state/deeper")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("state.json")));
}

TEST(CommandLine, UsageHelpAndVersion) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
  };
  const Case usage_errors[] = {
      {{"--frobnicate"}, exit_usage},
      {{"--online"}, exit_usage},
      {{"--settings", "x.xml"}, exit_usage},
      {{"--check-config", "--settings"}, exit_usage},
      {{"--check-config", "--settings="}, exit_usage},
      {{"--check-config", "--settings", "a", "--settings", "b"}, exit_usage},
      {{"--check-config", "--help"}, exit_usage},
      {{"--help", "--version"}, exit_usage},
      {{"check-config"}, exit_usage},
      {{"--console", "--check-config"}, exit_usage},
      {{"--help", "--console"}, exit_usage},
  };
  for (const auto& c : usage_errors) {
    std::ostringstream out, err;
    EXPECT_EQ(run_command_line(c.args, out, err), c.status) << c.args.front();
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("Usage: tessarune"), std::string::npos);
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, exit_valid);
  EXPECT_TRUE(help.out.starts_with("Usage: tessarune")) << help.out;
  EXPECT_NE(help.out.find("--check-config [--settings PATH] [--online]"), std::string::npos);
  EXPECT_NE(help.out.find("tessarune --console "), std::string::npos);
  const std::vector<std::string_view> console{"--console"};
  EXPECT_TRUE(is_console_run(console));
  EXPECT_FALSE(is_console_run(std::vector<std::string_view>{"--console", "--help"}));
  auto version = run({"--version"});
  EXPECT_EQ(version.status, exit_valid);
  EXPECT_EQ(version.out, "tessarune " TESSARUNE_VERSION "\n");
}

// A back end on loopback that answers GET /Locations with `status` and a list of one location
// when the token is right.
class FakeBackEnd {
 public:
  explicit FakeBackEnd(int status) {
    server_.Get(
        "/api/Locations", [status](const httplib::Request& request, httplib::Response& response) {
          const bool authorised = request.get_header_value("Authorization") == "Bearer site-SECRET";
          response.status = authorised ? status : 401;
          response.set_content(R"({"locations":[{"custom_id":"12","name":"Hal 2"}]})",
                               "application/json");
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testing::eventually([this] { return server_.is_running(); }, std::chrono::seconds(5),
                        std::chrono::milliseconds(1));
  }
  ~FakeBackEnd() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CheckConfig, OnlineReadsTheLocationsOnce) {
  struct Case {
    int status;
    int exit;
    std::string out_tail;
    std::string err_tail;
  };
  const Case cases[] = {
      {200, exit_valid, "back end: read 1 locations\n", ""},
      {500, exit_unavailable, "", "/api/Locations: status code 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeBackEnd backend(c.status);
    const auto path =
        dir_.write("settings.xml", settings_xml("127.0.0.1:1", backend.url(), "site-SECRET", zef_));
    auto outcome = run({"--check-config", "--online", "--settings", path});
    EXPECT_EQ(outcome.status, c.exit) << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with(c.out_tail)) << outcome.out;
    EXPECT_TRUE(outcome.err.ends_with(c.err_tail)) << outcome.err;
    if (!c.err_tail.empty()) {
      EXPECT_EQ(outcome.err, "back end: Failed to get locations: " + backend.url() +
                                 "/Locations: status code " + std::to_string(c.status) + "\n");
    }
    EXPECT_EQ(outcome.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(outcome.err.find("SECRET"), std::string::npos);
  }
  // The URL's credentials reach the back end, never the output.
  {
    FakeBackEnd backend(500);
    const auto with_user = "http://relay:pw-SECRET@" + backend.url().substr(7);
    const auto path =
        dir_.write("settings.xml", settings_xml("127.0.0.1:1", with_user, "site-SECRET", zef_));
    auto outcome = run({"--check-config", "--online", "--settings", path});
    EXPECT_EQ(outcome.status, exit_unavailable) << outcome.err;
    EXPECT_EQ(outcome.err, "back end: Failed to get locations: http://***@" +
                               backend.url().substr(7) + "/Locations: status code 500\n");
  }
  // A back end that is not there.
  const auto path = dir_.write(
      "settings.xml", settings_xml("127.0.0.1:1", "http://127.0.0.1:1/api", "site-SECRET", zef_));
  auto outcome = run({"--check-config", "--online", "--settings", path});
  EXPECT_EQ(outcome.status, exit_unavailable);
  EXPECT_TRUE(
      outcome.err.starts_with("back end: Failed to get locations: http://127.0.0.1:1/api/"
                              "Locations: Connection Failed"))
      << outcome.err;
}

}  // namespace
}  // namespace tessarune::check_config
