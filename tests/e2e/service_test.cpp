// The built service as a process, fed by a raw ZefVX-side socket or zefvx-sim, posting to the
// tessarune-backend stand-in, configured from the files in examples/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contract.hpp"
#include "harness.hpp"

namespace tessarune::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto token = "e2e-token-5c1d9a";

// The example settings with the values of one run put in place of the example's own.
std::string settings_text(const std::string& server_address, const std::string& api_url,
                          const fs::path& zef_file) {
  std::string text = example("settings.xml");
  auto set = [&](const std::string& name, const std::string& value) {
    auto open = text.find("<" + name + ">");
    auto close = text.find("</" + name + ">");
    if (open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "examples/settings.xml lacks " << name;
      return;
    }
    open += name.size() + 2;
    text.replace(open, close - open, value);
  };
  set("ServerAddress", server_address);
  set("RestApiUrl", api_url);
  set("BearerToken", token);
  set("ZefFile", native_path(zef_file));
  return text;
}

// Checks the fixed head of a log record, "2026-12-16T21:04:05.123+01:00 INFO tessarune::app - ",
// by hand: std::regex draws GCC 12 warnings in the sanitizer build. Returns what is wrong, or "".
std::string header_fault(std::string_view record) {
  std::size_t at = 0;
  auto digits = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= record.size() || record[at] < '0' || record[at] > '9') return false;
    }
    return true;
  };
  auto literal = [&](char c) { return at < record.size() && record[at++] == c; };
  if (!(digits(4) && literal('-') && digits(2) && literal('-') && digits(2) && literal('T') &&
        digits(2) && literal(':') && digits(2) && literal(':') && digits(2))) {
    return "no date and time";
  }
  if (at < record.size() && record[at] == '.') {
    std::size_t begin = ++at;
    while (at < record.size() && record[at] >= '0' && record[at] <= '9') ++at;
    auto width = at - begin;
    if (width != 3 && width != 6 && width != 9) return "fraction of 3, 6 or 9 digits expected";
  }
  if (at >= record.size() || (record[at] != '+' && record[at] != '-')) return "no UTC offset";
  ++at;
  if (!(digits(2) && literal(':') && digits(2) && literal(' '))) return "bad UTC offset";
  auto rest = record.substr(at);
  auto level_end = rest.find(' ');
  auto level = rest.substr(0, level_end);
  if (level != "INFO" && level != "WARN" && level != "ERROR") return "level below info or unknown";
  rest = rest.substr(level_end + 1);
  auto target_end = rest.find(" - ");
  if (target_end == std::string_view::npos || target_end == 0 ||
      rest.substr(0, target_end).find_first_of(" \n") != std::string_view::npos) {
    return "no target followed by \" - \"";
  }
  return "";
}

// A record without its time stamp: "INFO tessarune::app - starting accept loop".
std::string unstamped(std::string_view record) {
  auto space = record.find(' ');
  return std::string(space == std::string_view::npos ? record : record.substr(space + 1));
}

std::vector<std::string> unstamped_records(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& record : log_records(read_file(log))) out.push_back(unstamped(record));
  return out;
}

bool has_record_starting(const std::vector<std::string>& records, std::string_view prefix) {
  for (const auto& record : records) {
    if (record.starts_with(prefix)) return true;
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_backend());
    write_file(zefdef(), example("zefdef.xml"));
  }

  // Every request the service made in the test, and every answer it got, must be what the API
  // description says.
  void TearDown() override { EXPECT_EQ(contract_faults(record()), ""); }

  std::filesystem::path record() const { return dir_.path() / "backend-record.jsonl"; }

  fs::path zefdef() const { return dir_.path() / "zefdef.xml"; }
  fs::path log_file() const { return dir_.path() / "log" / "tessarune.log"; }

  void start_backend() {
    auto out = dir_.path() / "backend.out";
    // The token goes by environment, as an operator should hand it over.
    backend_.emplace(backend_command(record()),
                     std::vector<std::string>{std::string("TESSARUNE_BACKEND_TOKEN=") + token}, out,
                     dir_.path() / "backend.err");
    constexpr std::string_view marker = "listening on http://127.0.0.1:";
    bool listening = eventually(
        [&] {
          auto text = read_file(out);
          auto at = text.find(marker);
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          backend_port_ = std::stoi(text.substr(at + marker.size()));
          return true;
        },
        start_limit);
    ASSERT_TRUE(listening) << "tessarune-backend did not start: "
                           << read_file(dir_.path() / "backend.err");
    http_.emplace("127.0.0.1", backend_port_);
    http_->set_read_timeout(10, 0);
  }

  // Starts the service and, unless told not to, waits until it accepts connections.
  void start_service(bool wait_until_accepting = true) {
    auto settings =
        settings_text("127.0.0.1:" + std::to_string(zef_port_),
                      "http://127.0.0.1:" + std::to_string(backend_port_) + "/api", zefdef());
    // The example's state file is the package's; a run keeps its own, or none.
    auto open = settings.find("<StateFile>");
    auto close = settings.find("</StateFile>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos)
        << "examples/settings.xml lacks StateFile";
    if (state_file_) {
      open += std::string_view("<StateFile>").size();
      settings.replace(open, close - open, native_path(*state_file_));
    } else {
      settings.erase(open, close + std::string_view("</StateFile>").size() - open);
    }
    write_file(dir_.path() / "settings.xml", settings);
    std::vector<std::string> env{
        "TESSARUNE_CONFIG_FILE=" + native_path(dir_.path() / "settings.xml"),
        "TESSARUNE_LOG_LOCATION=" + native_path(dir_.path() / "log")};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    service_.emplace(command_, env, dir_.path() / "service.out", dir_.path() / "service.err",
                     launch_);
    if (!wait_until_accepting) return;
    bool accepting = eventually(
        [&] {
          return has_record_starting(unstamped_records(log_file()),
                                     "INFO tessarune::app - starting accept loop") ||
                 !service_->running();
        },
        start_limit);
    ASSERT_TRUE(accepting && service_->running())
        << "tessarune did not start:\n"
        << read_file(log_file()) << read_file(dir_.path() / "service.err");
  }

  json state() {
    auto reply = http_->Get("/state");
    if (!reply || reply->status != 200) return json::object();
    return json::parse(reply->body, nullptr, false);
  }

  // The back end's locations and categories, as /state lists them.
  json mirror() {
    auto now = state();
    return {{"locations", now.value("locations", json::array())},
            {"categories", now.value("categories", json::array())}};
  }

  // Waits until the back end mirrors `expected`; returns the last mirror seen either way.
  json wait_for_mirror(const json& expected) {
    json seen;
    eventually([&] { return (seen = mirror()) == expected; }, start_limit);
    return seen;
  }

  // The alarm events the back end accepted, without its own sequence numbers and times.
  json events() {
    json out = json::array();
    for (auto event : state().value("events", json::array())) {
      event.erase("seq");
      event.erase("time");
      out.push_back(event);
    }
    return out;
  }

  void api_post(const std::string& path, const json& body) {
    httplib::Headers headers{{"Authorization", std::string("Bearer ") + token}};
    auto reply = http_->Post(path, headers, body.dump(), "application/json");
    ASSERT_TRUE(reply) << path;
    ASSERT_LT(reply->status, 300) << path << ": " << reply->body;
  }

  std::optional<Ended> stop_service() {
    service_->stop();
    return service_->wait(10s);
  }

  std::optional<Ended> kill_service() {
    service_->signal(SIGKILL);
    return service_->wait(10s);
  }

  std::size_t records_starting(std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& record : unstamped_records(log_file())) {
      if (record.starts_with(prefix)) ++count;
    }
    return count;
  }

  // Grouping needs the definitions, which each start publishes a moment after it accepts.
  bool wait_for_definitions(std::size_t starts) {
    return eventually(
        [&] { return records_starting("INFO tessarune::service::zefdef - new zefdefs") >= starts; },
        start_limit);
  }

  // Declared first so that it goes last, after the processes writing into it.
  TempDir dir_;
  int zef_port_ = free_port();
  int backend_port_ = 0;
  std::optional<Process> backend_;
  std::optional<httplib::Client> http_;
  std::optional<Process> service_;
  std::optional<fs::path> state_file_;
  std::vector<std::string> extra_env_;
  std::vector<std::string> command_ = service_command();
  Launch launch_;
};

// The example definitions as the back end must hold them: the file's locations and alarms plus
// the built-in entries of location 9999.
const char* const example_mirror = R"({
  "locations": [
    {"custom_id": "12", "name": "Hal 2"},
    {"custom_id": "20", "name": "Kantoor"},
    {"custom_id": "9999", "name": "ZEF VX"}],
  "categories": [
    {"location_custom_id": "12", "topic": "3", "name": "Brandmelding"},
    {"location_custom_id": "12", "topic": "4", "name": "Inbraak"},
    {"location_custom_id": "20", "topic": "1", "name": "Deur open"},
    {"location_custom_id": "9999", "topic": "8", "name": "Connection to VX-server lost"},
    {"location_custom_id": "9999", "topic": "9", "name": "Unassigned alarms in ZEF-VX"}]
})";

TEST_F(ServiceTest, StartUpMakesTheBackEndMirrorTheDefinitions) {
  // A back end left over from other definitions: a location to delete with its alarm, a location
  // and an alarm under old names, and an alarm the file no longer has.
  ASSERT_NO_FATAL_FAILURE(api_post("/api/Locations", {{"custom_id", "12"}, {"name", "Oud"}}));
  ASSERT_NO_FATAL_FAILURE(api_post("/api/Locations", {{"custom_id", "77"}, {"name", "Weg"}}));
  ASSERT_NO_FATAL_FAILURE(api_post(
      "/api/Categories", {{"location_custom_id", "77"}, {"topic", "1"}, {"name", "Weg ook"}}));
  ASSERT_NO_FATAL_FAILURE(api_post(
      "/api/Categories", {{"location_custom_id", "12"}, {"topic", "3"}, {"name", "Brand"}}));
  ASSERT_NO_FATAL_FAILURE(api_post(
      "/api/Categories", {{"location_custom_id", "12"}, {"topic", "5"}, {"name", "Oud alarm"}}));

  ASSERT_NO_FATAL_FAILURE(start_service());
  EXPECT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));
  EXPECT_FALSE(has_record_starting(unstamped_records(log_file()), "ERROR"))
      << read_file(log_file());
}

TEST_F(ServiceTest, RelaysAlarmsAndWatchdogKicksAndAnswersEach) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // Alarms sent before the start-up update has published the definitions would go unnamed.
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));

  struct Step {
    const char* segment;
    const char* reply;  // "" for a segment that must get none
    bool fail_next_alarm_post = false;
  };
  const Step steps[] = {
      {"[ZEF WD 5 ", "OK\r"},
      {"[ZEF RCVALARM,12,3,T]", "OK\r"},
      {"[ZEF RCVALARM,12,3,T,1,Brand hal-2]", "OK\r"},
      {"[ZEF RCVALARM,12,3,R,1,Lift, verdieping 4]", "OK\r"},
      {"[ZEF RCVALARM,20,7,A]", "OK\r"},
      {"[ZEF RCVALARM,9999,50,T,1,VX zelf]", "OK\r"},
      {"[ZEF RCVALARM,12,4,T,1,Zone 1]", "OK\r"},
      {"[ZEF RCVALARM,12,4,T,1,Zone 2]", "OK\r"},
      {"[ZEF RCVALARM,12,4,R,1,Hersteld]", "OK\r"},
      {"[ZEF WD x", ""},
      {"[ZEF RCVALARM, 12,3,T,1,x]", ""},
      {"[ZEF RCVALARM,20,1,T,1,Deur caf\xE9]", "OK\r"},
      {"[ZEF WD 0 ", "OK\r"},
      {"[ZEF RCVALARM,20,1,R]", "ERROR\r", true},
      {"[ZEF RCVALARM,20,1,R]", "OK\r"},
  };
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.segment);
    if (step.fail_next_alarm_post) {
      ASSERT_NO_FATAL_FAILURE(api_post(
          "/_faults",
          {{"method", "POST"}, {"path", "/api/Categories/Alarm"}, {"status", 500}, {"count", 1}}));
    }
    ASSERT_TRUE(zefvx.send(std::string(step.segment) + "\r"));
    std::string_view reply = step.reply;
    if (!reply.empty()) {
      EXPECT_EQ(zefvx.read(reply.size(), reply_limit), reply);
    }
  }
  // A reply to an undecodable segment would have shifted every later one; none may be left over.
  EXPECT_EQ(zefvx.read_any(300ms), "");

  auto alarm = [](bool value, const char* location, const char* topic, const char* message,
                  const char* name, const char* unique_id) {
    return json{{"alarm_value", value},
                {"category_topic", topic},
                {"location_custom_id", location},
                {"message", message},
                {"name", name},
                {"unique_id", unique_id}};
  };
  const json expected = {
      alarm(true, "12", "3", "", "Brandmelding", "12Brandmelding"),
      alarm(true, "12", "3", "Brand hal-2", "Brand hal-2", "12Brand_hal_2"),
      alarm(false, "12", "3", "Lift verdieping 4", "Lift verdieping 4", "12Lift_verdieping_4"),
      alarm(true, "20", "7", "", "Onbekend categorie", "20Onbekend_categorie"),
      alarm(true, "12", "4", "Zone 1", "Zone 1", "12Zone_1"),
      alarm(true, "12", "4", "Zone 2", "Zone 2", "12Zone_2"),
      // One recover restores every stored alarm of the group, under the stored names.
      alarm(false, "12", "4", "Zone 1", "Zone 1", "12Zone_1"),
      alarm(false, "12", "4", "Zone 2", "Zone 2", "12Zone_2"),
      // ZefVX text is ISO 8859-1; the identifier keeps only ASCII letters and digits.
      alarm(true, "20", "1", "Deur caf\u00e9", "Deur caf\u00e9", "20Deur_caf_"),
      alarm(false, "20", "1", "", "Deur open", "20Deur_open"),
  };
  EXPECT_EQ(events(), expected);

  json kicks = json::array();
  for (const auto& kick : state().value("kicks", json::array())) {
    kicks.push_back(kick.at("next_kick_before_secs"));
  }
  EXPECT_EQ(kicks, json({300, 30}));
}

TEST_F(ServiceTest, FollowsAnEditOfTheDefinitionsWithoutRestart) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));

  // Written in place, as a plain save does: the service may see the file half written first.
  write_file(zefdef(), R"(<?xml version="1.0" encoding="utf-8"?>
<ZefDefs>
  <Location Code="12" Name="Hal 2 oost">
    <Alarm Code="3" Name="Brandmelding"/>
    <Alarm Code="4" Name="Inbraak" GroupDelay="30"/>
  </Location>
  <Location Code="20" Name="Kantoor"/>
  <Location Code="30" Name="Magazijn">
    <Alarm Code="1" Name="Rookmelder"/>
  </Location>
</ZefDefs>
)");
  const json edited = json::parse(R"({
    "locations": [
      {"custom_id": "12", "name": "Hal 2 oost"},
      {"custom_id": "20", "name": "Kantoor"},
      {"custom_id": "30", "name": "Magazijn"},
      {"custom_id": "9999", "name": "ZEF VX"}],
    "categories": [
      {"location_custom_id": "12", "topic": "3", "name": "Brandmelding"},
      {"location_custom_id": "12", "topic": "4", "name": "Inbraak"},
      {"location_custom_id": "30", "topic": "1", "name": "Rookmelder"},
      {"location_custom_id": "9999", "topic": "8", "name": "Connection to VX-server lost"},
      {"location_custom_id": "9999", "topic": "9", "name": "Unassigned alarms in ZEF-VX"}]
  })");
  ASSERT_EQ(wait_for_mirror(edited), edited);

  // The alarm service names alarms from the edited file too, not only the back end's lists.
  Process sim(
      {TESSARUNE_ZEFVX_SIM_BIN, "127.0.0.1:" + std::to_string(zef_port_), "[ZEF RCVALARM,30,1,T]"},
      {}, dir_.path() / "sim.out", dir_.path() / "sim.err");
  auto ended = sim.wait(start_limit);
  ASSERT_TRUE(ended) << "zefvx-sim did not end";
  EXPECT_EQ(ended->text(), "exit 0")
      << read_file(dir_.path() / "sim.out") << read_file(dir_.path() / "sim.err");
  EXPECT_EQ(events(), json::parse(R"([{"alarm_value": true, "category_topic": "1",
      "location_custom_id": "30", "message": "", "name": "Rookmelder",
      "unique_id": "30Rookmelder"}])"));
}

// `--console` is the service in the foreground on both platforms: one command line for a site's
// troubleshooting notes, whatever the system.
TEST_F(ServiceTest, AStopEndsTheServiceWithClientsConnected) {
  command_ = program_command({"--console"});
  ASSERT_NO_FATAL_FAILURE(start_service());
  PeerSocket idle(zef_port_);
  PeerSocket mid_segment(zef_port_);
  ASSERT_TRUE(idle.connected() && mid_segment.connected());
  ASSERT_TRUE(mid_segment.send("[ZEF WD 5"));
  ASSERT_TRUE(eventually(
      [&] {
        int connected = 0;
        for (const auto& record : unstamped_records(log_file())) {
          if (record.starts_with("INFO tessarune::app - New client (127.0.0.1:")) ++connected;
        }
        return connected == 2;
      },
      start_limit));

  auto ended = stop_service();
  ASSERT_TRUE(ended) << "still running after the stop";
  EXPECT_EQ(ended->text(), "exit 0") << read_file(dir_.path() / "service.err");
  EXPECT_TRUE(idle.closed_by_peer(5s));
  EXPECT_TRUE(mid_segment.closed_by_peer(5s));
  auto records = unstamped_records(log_file());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "INFO tessarune - Server shutting down");
}

// systemd starts the units that need tessarune once it says READY=1: not before ZefVX can connect.
TEST_F(ServiceTest, TellsSystemdItIsReadyOnlyOnceBoundAndThatItStops) {
  LINUX_INTERFACE("notify socket");
  NotifySocket notify(dir_.path() / "notify");
  extra_env_.push_back(notify.env());
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  ASSERT_TRUE(notify.wait_for_line("READY=1", start_limit))
      << read_file(log_file()) << read_file(dir_.path() / "service.err");
  EXPECT_TRUE(PeerSocket(zef_port_).connected()) << "READY=1 before the listener was bound";
  EXPECT_TRUE(
      has_record_starting(unstamped_records(log_file()),
                          "INFO tessarune::app - Step 7/7: Running zefdef.xml file watcher"));
  auto ended = stop_service();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit 0");
  EXPECT_EQ(
      notify.messages(),
      (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped\nEXIT_STATUS=0"}));
}

// A mirror makes one request after the other, each up to a few seconds: a stop must not wait for
// them all (systemd and the Windows manager give up on a stop after a while).
TEST_F(ServiceTest, AStopDuringAMirrorEndsItBetweenTwoRequests) {
  ASSERT_NO_FATAL_FAILURE(api_post(
      "/_faults", json{{"method", "POST"}, {"path", "/api/Locations"}, {"delay_ms", 4000}}));
  NotifySocket notify(dir_.path() / "notify");
  extra_env_.push_back(notify.env());
  ASSERT_NO_FATAL_FAILURE(start_service());
  // The first creation is held by the back end, and the runtime thread with it.
  ASSERT_TRUE(eventually(
      [&] {
        return records_starting("INFO tessarune::service::zefdef - Rest API post Location") > 0;
      },
      start_limit));
  auto ended = stop_service();
  ASSERT_TRUE(ended) << "still running after the stop";
  EXPECT_EQ(ended->text(), "exit 0");
  if (!windows_program()) {
    EXPECT_TRUE(notify.has_line("STOPPING=1"));
  }
  EXPECT_EQ(records_starting("INFO tessarune::service::zefdef - Rest API post Location"), 1u)
      << read_file(log_file());
  EXPECT_EQ(records_starting("INFO tessarune::app - Updating zefdefs cut short by the stop: 1 of 8 "
                             "back-end requests made"),
            1u);
  EXPECT_EQ(records_starting("ERROR tessarune::app - Updating zefdefs error"), 0u);
  EXPECT_EQ(unstamped_records(log_file()).back(), "INFO tessarune - Server shutting down");
}

TEST_F(ServiceTest, LogFileHoldsWholeCrlfRecordsInTheFixedFormat) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF WD 5 \r[ZEF RCVALARM,12,3,T]\r"));
  EXPECT_EQ(zefvx.read(6, reply_limit), "OK\rOK\r");
  auto ended = stop_service();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit 0");

  const std::string text = read_file(log_file());
  ASSERT_TRUE(text.ends_with("\r\n")) << text;
  std::vector<std::string> records;
  for (const auto& record : log_records(text)) {
    // A multi-line message (the definitions dump) stays one record: bare LFs inside, one CR LF.
    EXPECT_EQ(record.find('\r'), std::string::npos) << record;
    EXPECT_EQ(header_fault(record), "") << record;
    records.push_back(unstamped(record));
  }

  std::vector<std::string> steps;
  for (const auto& record : records) {
    if (record.starts_with("INFO tessarune::app - Step ")) steps.push_back(record);
  }
  const std::string address = "127.0.0.1:" + std::to_string(zef_port_);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "INFO tessarune::app - Step 1/7: Opening and reading configuration file "
                       "(settings.xml)",
                       "INFO tessarune::app - Step 2/7: Parsing configuration file (settings.xml) "
                       "for settings",
                       "INFO tessarune::app - Step 3/7: Setting up message handlers",
                       "INFO tessarune::app - Step 4/7: Binding the server on " + address,
                       "INFO tessarune::app - Step 5/7: Running message handlers",
                       "INFO tessarune::app - Step 6/7: Setting up zefdef.xml file watcher",
                       "INFO tessarune::app - Step 7/7: Running zefdef.xml file watcher",
                   }));
  for (const char* expected : {
           "INFO tessarune::app - Updating zefdefs",
           "INFO tessarune::service::zefdef - new zefdefs: ZefConfig {\n",
           "INFO tessarune::service::message - Received from ZefVX: [ZEF WD 5 ",
           "INFO tessarune::service::log - request = ApiWatchdog { next_kick_before_secs: 300 }",
           "INFO tessarune::service::log - request = ApiAlarm { alarm_value: true, ",
       }) {
    EXPECT_TRUE(has_record_starting(records, expected)) << expected;
  }
  EXPECT_EQ(records.back(), "INFO tessarune - Server shutting down");
  EXPECT_EQ(text.find(token), std::string::npos) << "the bearer token reached the log";
  EXPECT_EQ(read_file(dir_.path() / "service.out"), text) << "standard output differs from the log";
}

// Runs that end by themselves: the status and where the reason shows.
TEST(ServiceExit, GivesUpWithItsStatusAndReason) {
  struct Case {
    const char* name;
    int expected_status;
    std::function<std::vector<std::string>(const fs::path& dir, int busy_port)> environment;
    // The record that shows the reason, without its time stamp (a prefix); "" when the reason
    // goes to standard error because there is no log.
    std::string log_reason;
  };
  auto settings = [](const fs::path& dir, const std::string& address, const fs::path& zef_file) {
    write_file(dir / "settings.xml",
               settings_text(address, "http://127.0.0.1:" + std::to_string(free_port()) + "/api",
                             zef_file));
    return "TESSARUNE_CONFIG_FILE=" + native_path(dir / "settings.xml");
  };
  auto usable = [&](const fs::path& dir) {
    write_file(dir / "zefdef.xml", example("zefdef.xml"));
    return settings(dir, "127.0.0.1:" + std::to_string(free_port()), dir / "zefdef.xml");
  };
  auto log_at = [](const fs::path& path) { return "TESSARUNE_LOG_LOCATION=" + native_path(path); };
  const Case cases[] = {
      {"settings file missing", 2,
       [&](const fs::path& dir, int) {
         return std::vector<std::string>{"TESSARUNE_CONFIG_FILE=" + native_path(dir / "none.xml"),
                                         log_at(dir / "log")};
       },
       "ERROR tessarune::app - Failed to open config file: "},
      {"settings path names a directory", 2,
       [&](const fs::path& dir, int) {
         fs::create_directory(dir / "settings.xml");
         return std::vector<std::string>{
             "TESSARUNE_CONFIG_FILE=" + native_path(dir / "settings.xml"), log_at(dir / "log")};
       },
       "ERROR tessarune::app - Failed to open config file: Is a directory"},
      {"definitions file missing", 2,
       [&](const fs::path& dir, int) {
         return std::vector<std::string>{
             settings(dir, "127.0.0.1:" + std::to_string(free_port()), dir / "none.xml"),
             log_at(dir / "log")};
       },
       "INFO tessarune::app - Step 7/7: Running zefdef.xml file watcher"},
      {"server port in use", 2,
       [&](const fs::path& dir, int busy_port) {
         write_file(dir / "zefdef.xml", example("zefdef.xml"));
         return std::vector<std::string>{
             settings(dir, "127.0.0.1:" + std::to_string(busy_port), dir / "zefdef.xml"),
             log_at(dir / "log")};
       },
       "INFO tessarune::app - Step 4/7: Binding the server on 127.0.0.1:"},
      {"log location unset", 1,
       [&](const fs::path& dir, int) { return std::vector<std::string>{usable(dir)}; }, ""},
      {"log location is a file", 1,
       [&](const fs::path& dir, int) {
         write_file(dir / "log", "");
         return std::vector<std::string>{usable(dir), log_at(dir / "log")};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BusyPort busy;
    NotifySocket notify(dir.path() / "notify");
    auto environment = c.environment(dir.path(), busy.port());
    environment.push_back(notify.env());
    Process service(service_command(), environment, dir.path() / "out", dir.path() / "err");
    auto ended = service.wait(start_limit);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_EQ(ended->text(), "exit " + std::to_string(c.expected_status))
        << read_file(dir.path() / "err");
    if (!windows_program()) {
      // Never ready, and no STOPPING=1 either: `systemctl start` reports the failure with the
      // exit status, not a stop.
      EXPECT_FALSE(notify.has_line("READY=1"));
      EXPECT_FALSE(notify.has_line("STOPPING=1"));
      ASSERT_FALSE(notify.messages().empty());
      EXPECT_EQ(notify.messages().back(),
                "STATUS=Stopped\nEXIT_STATUS=" + std::to_string(c.expected_status));
    }
    if (c.log_reason.empty()) {
      EXPECT_TRUE(read_file(dir.path() / "err").starts_with("Error: "))
          << read_file(dir.path() / "err");
      EXPECT_FALSE(fs::exists(dir.path() / "log" / "tessarune.log"));
      continue;
    }
    auto records = unstamped_records(dir.path() / "log" / "tessarune.log");
    EXPECT_TRUE(has_record_starting(records, c.log_reason)) << read_file(dir.path() / "out");
    EXPECT_FALSE(has_record_starting(records, "INFO tessarune::app - Updating zefdefs"));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "INFO tessarune - Server shutting down");
  }
}

// A restart between the grouped alarms and their recover must not change what the back end gets.
TEST_F(ServiceTest, GroupedAlarmsSurviveAKilledService) {
  state_file_ = dir_.path() / "state" / "state.json";
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));
  {
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,T,1,Zone 1]\r[ZEF RCVALARM,12,4,T]\r"));
    EXPECT_EQ(zefvx.read(6, reply_limit), "OK\rOK\r");
  }
  auto killed = kill_service();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->text(), "signal 9");

  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(wait_for_definitions(2));
  EXPECT_EQ(records_starting("INFO tessarune::service::alarm - Loaded 2 stored group alarms from " +
                             native_path(*state_file_)),
            1u);
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,R,1,Hersteld]\r"));
  EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");

  auto alarm = [](bool value, const char* message, const char* name, const char* unique_id) {
    return json{{"alarm_value", value}, {"category_topic", "4"}, {"location_custom_id", "12"},
                {"message", message},   {"name", name},          {"unique_id", unique_id}};
  };
  EXPECT_EQ(events(), json({
                          alarm(true, "Zone 1", "Zone 1", "12Zone_1"),
                          alarm(true, "", "Inbraak", "12Inbraak"),
                          alarm(false, "Zone 1", "Zone 1", "12Zone_1"),
                          alarm(false, "Inbraak", "Inbraak", "12Inbraak"),
                      }));
  EXPECT_EQ(records_starting("WARN"), 0u) << read_file(log_file());
  EXPECT_EQ(records_starting("ERROR"), 0u) << read_file(log_file());
}

// Killed at any instant of a storm of group changes, the service leaves a file the next start
// loads: the old state or the new, never a torn one.
TEST_F(ServiceTest, KillsDuringAStormOfGroupChangesAlwaysLeaveAFileThatLoads) {
  state_file_ = dir_.path() / "state.json";
  std::mt19937 random(20261217);
  std::string storm;
  for (int i = 0; i < 400; ++i) {
    storm += (i % 7 == 6) ? "[ZEF RCVALARM,12,4,R]\r"
                          : "[ZEF RCVALARM,12,4,T,1,Zone " + std::to_string(i) + "]\r";
  }
  constexpr int kills = 10;
  // Each start either found no file yet (a kill before the first write) or loaded it.
  auto starts_that_read_the_store = [&] {
    return records_starting("INFO tessarune::service::alarm - Loaded ") +
           records_starting("INFO tessarune::service::alarm - No state file ");
  };
  for (int round = 1; round <= kills; ++round) {
    SCOPED_TRACE(round);
    // The log holds the earlier starts' lines: each start is waited for by its own count.
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_for_definitions(static_cast<std::size_t>(round)));
    ASSERT_EQ(starts_that_read_the_store(), static_cast<std::size_t>(round));
    ASSERT_EQ(records_starting("WARN"), 0u) << read_file(log_file());
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    ASSERT_TRUE(zefvx.send(storm));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
    ASSERT_TRUE(kill_service());
  }
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(wait_for_definitions(kills + 1));
  EXPECT_EQ(starts_that_read_the_store(), static_cast<std::size_t>(kills + 1));
  EXPECT_GE(records_starting("INFO tessarune::service::alarm - Loaded "), 1u);
  EXPECT_EQ(records_starting("WARN"), 0u) << read_file(log_file());
  auto text = read_file(*state_file_);
  auto stored = json::parse(text, nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << text;
  EXPECT_EQ(stored.value("version", 0), 1);
}

// Stored alarms must not stay raised on the back end because the definitions that grouped them
// are gone: here the file no longer loads when the service comes back.
TEST_F(ServiceTest, GroupedAlarmsAreRestoredAfterARestartWhoseDefinitionsFailToLoad) {
  state_file_ = dir_.path() / "state.json";
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));
  {
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,T,1,Zone 1]\r[ZEF RCVALARM,12,4,T]\r"));
    EXPECT_EQ(zefvx.read(6, reply_limit), "OK\rOK\r");
  }
  ASSERT_TRUE(kill_service());
  write_file(zefdef(), "<ZefVX><Location");

  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(eventually(
      [&] { return records_starting("ERROR tessarune::app - Updating zefdefs error: ") == 1; },
      start_limit))
      << read_file(log_file());
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,R,1,Hersteld]\r"));
  EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");
  auto restore = [](const char* name, const char* unique_id) {
    return json{{"alarm_value", false}, {"category_topic", "4"}, {"location_custom_id", "12"},
                {"message", name},      {"name", name},          {"unique_id", unique_id}};
  };
  auto all = events();
  ASSERT_EQ(all.size(), 5u) << all.dump(2);
  EXPECT_EQ(all[2], restore("Zone 1", "12Zone_1"));
  EXPECT_EQ(all[3], restore("Inbraak", "12Inbraak"));
  // No longer grouped, the recover is also the end of an alarm of its own name.
  EXPECT_EQ(all[4], restore("Hersteld", "12Hersteld"));
  EXPECT_EQ(json::parse(read_file(*state_file_)).at("groups"), json::array());
}

// A ZefVX gone without a word (a power cut, a NAT that forgot the flow) must not hold its
// connection for ever: the service's side of each connection is probed while idle.
TEST_F(ServiceTest, ZefVxConnectionsAreProbedWhileIdle) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF WD 5 \r"));
  EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");
  // ss shows the service's end of the connection (source port: the listener's) with its timer.
  auto out = dir_.path() / "ss.out";
  auto command = "ss -tnoH state established '( sport = :" + std::to_string(zef_port_) + " )' > " +
                 out.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(out);
  auto sockets = read_file(out);
  EXPECT_NE(sockets.find("timer:(keepalive,"), std::string::npos) << sockets;
}

// The log holds alarm texts and the state file the raised alarms: neither is for other accounts,
// whatever the umask the service was started with.
TEST_F(ServiceTest, LogAndStateFileAreReadableByTheServiceOnly) {
  LINUX_INTERFACE("file modes (the Windows installer sets the folders' access lists)");
  state_file_ = dir_.path() / "state.json";
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(wait_for_definitions(1));
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,T,1,Zone 1]\r"));
  EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");
  for (const auto& file : {log_file(), *state_file_}) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(ServiceTest, WithoutStateFileGroupedAlarmsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_EQ(wait_for_mirror(json::parse(example_mirror)), json::parse(example_mirror));
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      names.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,T,1,A]\r[ZEF RCVALARM,12,4,T,1,B]\r"));
  EXPECT_EQ(zefvx.read(6, reply_limit), "OK\rOK\r");
  EXPECT_EQ(listing(), before);
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,4,R]\r"));
  EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");
  EXPECT_EQ(listing(), before);
}

// The log never holds, kills or loses: whatever standard output, the log folder, a file-size limit
// or a peer do, alarms are answered, a stop is prompt and the file keeps what it can.

// `count` alarms in one go: all must be answered.
std::string alarms(int count, std::string_view text) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "[ZEF RCVALARM,12,3,T,1," + std::string(text) + " " + std::to_string(i) + "]\r";
  }
  return out;
}

TEST_F(ServiceTest, StandardOutputThatTakesNothingHoldsNothing) {
  LINUX_INTERFACE("pipes as standard output (the Windows unit program covers the console)");
  struct Case {
    const char* name;
    bool reader_exits;
  };
  const Case cases[] = {{"a reader that never reads", false}, {"a reader that exits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    launch_.out_fd = ends[1];
    ASSERT_NO_FATAL_FAILURE(start_service());
    ::close(ends[1]);
    if (c.reader_exits) ::close(ends[0]);
    ASSERT_TRUE(wait_for_definitions(1));
    constexpr int count = 300;
    {
      PeerSocket zefvx(zef_port_);
      ASSERT_TRUE(zefvx.connected());
      ASSERT_TRUE(zefvx.send(alarms(count, "Zone")));
      std::string replies;
      for (int i = 0; i < count; ++i) replies += "OK\r";
      EXPECT_EQ(zefvx.read(replies.size(), start_limit), replies);
    }
    auto ended = stop_service();
    if (!c.reader_exits) ::close(ends[0]);
    ASSERT_TRUE(ended) << "still running after the stop";
    EXPECT_EQ(ended->text(), "exit 0");
    EXPECT_EQ(records_starting("INFO tessarune::service::message - Received from ZefVX: "),
              static_cast<std::size_t>(count));
    EXPECT_EQ(unstamped_records(log_file()).back(), "INFO tessarune - Server shutting down");
    fs::remove_all(log_file().parent_path());
  }
}

TEST_F(ServiceTest, TheLogFileFollowsItsFolderWhenItIsRemoved) {
  LINUX_INTERFACE("a folder removed while a file in it is open");
  ASSERT_NO_FATAL_FAILURE(start_service());
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  fs::remove_all(log_file().parent_path());
  // Records go on into the removed file until the next look, within a second.
  ASSERT_TRUE(eventually(
      [&] {
        return zefvx.send("[ZEF WD 5 \r") && zefvx.read(3, reply_limit) == "OK\r" &&
               records_starting("INFO tessarune::service::message - Received from ZefVX: ") > 0;
      },
      start_limit));
  auto ended = stop_service();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit 0");
  EXPECT_EQ(unstamped_records(log_file()).back(), "INFO tessarune - Server shutting down");
  EXPECT_EQ(read_file(dir_.path() / "service.err"),
            "Log file " + log_file().string() + " was gone: writing to a new one\n");
}

TEST_F(ServiceTest, AFileSizeLimitFailsTheLogsWritesOnly) {
  LINUX_INTERFACE("RLIMIT_FSIZE");
  constexpr std::uint64_t limit = 100'000;
  fs::create_directories(log_file().parent_path());
  write_file(log_file(), std::string(limit, 'x'));
  launch_.file_size_limit = limit;
  ASSERT_NO_FATAL_FAILURE(start_service(false));
  std::optional<PeerSocket> zefvx;
  ASSERT_TRUE(eventually(
      [&] {
        zefvx.emplace(zef_port_);
        return zefvx->connected() || !service_->running();
      },
      start_limit));
  ASSERT_TRUE(zefvx->connected()) << read_file(dir_.path() / "service.err");
  ASSERT_TRUE(zefvx->send("[ZEF WD 5 \r" + alarms(3, "Zone")));
  EXPECT_EQ(zefvx->read(12, reply_limit), "OK\rOK\rOK\rOK\r");
  auto ended = stop_service();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit 0");
  EXPECT_EQ(read_file(dir_.path() / "service.err"),
            "Failed to write log file " + log_file().string() + ": File too large\n");
  EXPECT_EQ(fs::file_size(log_file()), limit);
}

TEST_F(ServiceTest, ClosedStandardDescriptorsAreTheNullDevice) {
  LINUX_INTERFACE("/proc");
  const std::vector<int> cases[] = {{1}, {0, 1, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(closed.size());
    launch_.closed = closed;
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (int fd : closed) {
      SCOPED_TRACE(fd);
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(service_->pid()) + "/fd/" +
                                 std::to_string(fd)),
                "/dev/null");
    }
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    ASSERT_TRUE(zefvx.send("[ZEF WD 5 \r"));
    EXPECT_EQ(zefvx.read(3, reply_limit), "OK\r");
    auto ended = stop_service();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit 0");
    // The next start is told by its own first records.
    fs::remove_all(log_file().parent_path());
  }
}

TEST_F(ServiceTest, AFloodOfTheLongestSegmentsKeepsTheHistory) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(wait_for_definitions(1));
  PeerSocket zefvx(zef_port_);
  ASSERT_TRUE(zefvx.connected());
  ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,3,T,1,Before the flood]\r"));
  ASSERT_EQ(zefvx.read(3, reply_limit), "OK\r");
  // The longest segment a connection takes, 22 MB of them in all: more than two rolls' worth.
  constexpr std::size_t longest = 65536;
  const std::string segment = std::string(longest, 'x') + "\r";
  for (int i = 0; i < 340; ++i) ASSERT_TRUE(zefvx.send(segment));
  ASSERT_TRUE(zefvx.send("[ZEF WD 5 \r"));
  EXPECT_EQ(zefvx.read(3, start_limit), "OK\r");

  EXPECT_FALSE(fs::exists(log_file().parent_path() / "tessarune1.log.old"));
  EXPECT_EQ(records_starting("INFO tessarune::service::message - Received from ZefVX: [ZEF "
                             "RCVALARM,12,3,T,1,Before the flood]"),
            1u);
  EXPECT_EQ(records_starting("INFO tessarune::service::message - Received from ZefVX: " +
                             std::string(1024, 'x') + " [cut: 65536 bytes in all]"),
            340u);
}

TEST_F(ServiceTest, AHugeDefinitionsDumpIsLoggedCut) {
  // Few entries, for a quick mirror; names long enough for a dump several times the limit.
  std::string file = "<ZefDefs>";
  for (int location = 1; location <= 4; ++location) {
    file += "<Location Code=\"" + std::to_string(location) + "\" Name=\"" +
            std::string(100'000, static_cast<char>('a' + location)) + "\"/>";
  }
  write_file(zefdef(), file + "</ZefDefs>");
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_TRUE(wait_for_definitions(1));
  std::string dump;
  for (const auto& record : unstamped_records(log_file())) {
    if (record.starts_with("INFO tessarune::service::zefdef - new zefdefs: ")) dump = record;
  }
  constexpr std::string_view head = "INFO tessarune::service::zefdef - new zefdefs: ";
  const auto cut = dump.rfind(" [cut: ");
  ASSERT_NE(cut, std::string::npos) << dump.size();
  EXPECT_EQ(cut, head.size() + 100'000);
  ASSERT_TRUE(dump.ends_with(" bytes in all]"));
  EXPECT_GT(std::stoul(dump.substr(cut + 7)), 400'000u);
}

}  // namespace
}  // namespace tessarune::e2e
