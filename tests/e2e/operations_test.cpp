// The operator's side of the built service: the settings check, the sender allow-list and the
// status listener, run as processes against the tessarune-backend stand-in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract.hpp"
#include "harness.hpp"
#include "support/exposition.hpp"
#include "support/status_client.hpp"

namespace tessarune::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto token = "e2e-ops-token-77a1";

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "zefdef.xml", example("zefdef.xml"));
    auto out = dir_.path() / "backend.out";
    backend_.emplace(backend_command(record()),
                     std::vector<std::string>{std::string("TESSARUNE_BACKEND_TOKEN=") + token}, out,
                     dir_.path() / "backend.err");
    constexpr std::string_view marker = "listening on http://127.0.0.1:";
    ASSERT_TRUE(eventually(
        [&] {
          auto text = read_file(out);
          auto at = text.find(marker);
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          backend_port_ = std::stoi(text.substr(at + marker.size()));
          return true;
        },
        start_limit))
        << read_file(dir_.path() / "backend.err");
  }

  // Every request the service made in the test, and every answer it got, must be what the API
  // description says.
  void TearDown() override { EXPECT_EQ(contract_faults(record()), ""); }

  std::filesystem::path record() const { return dir_.path() / "backend-record.jsonl"; }

  std::string settings_xml(const std::string& extra) const {
    return "<Settings><ServerAddress>127.0.0.1:" + std::to_string(zef_port_) +
           "</ServerAddress><RestApiUrl>http://127.0.0.1:" + std::to_string(backend_port_) +
           "/api</RestApiUrl><BearerToken>" + token + "</BearerToken><ZefFile>" +
           native_path(dir_.path() / "zefdef.xml") + "</ZefFile>" + extra + "</Settings>";
  }

  std::vector<std::string> environment() const {
    return {"TESSARUNE_CONFIG_FILE=" + native_path(dir_.path() / "settings.xml"),
            "TESSARUNE_LOG_LOCATION=" + native_path(dir_.path() / "log")};
  }

  // Starts the service with the status listener and `extra` settings, through `launcher` (a
  // program that execs the rest of its arguments) when given; waits until it is ready.
  void start_service(const std::string& extra, std::vector<std::string> launcher = {}) {
    write_file(dir_.path() / "settings.xml",
               settings_xml("<StatusAddress>127.0.0.1:" + std::to_string(status_port_) +
                            "</StatusAddress>" + extra));
    const auto command = service_command();
    launcher.insert(launcher.end(), command.begin(), command.end());
    service_.emplace(launcher, environment(), dir_.path() / "service.out",
                     dir_.path() / "service.err");
    status_.emplace("127.0.0.1", status_port_);
    status_->set_read_timeout(10, 0);
    ASSERT_TRUE(eventually([&] { return get("/health/ready").first == 200; }, start_limit))
        << "never ready: " << get("/health/ready").second << read_file(log_file());
  }

  std::pair<int, std::string> get(const std::string& path) {
    auto reply = status_->Get(path);
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }

  std::map<std::string, double> metrics() {
    auto [status, body] = get("/metrics");
    EXPECT_EQ(status, 200);
    auto series = testing::read_exposition(body);
    EXPECT_TRUE(series) << series.error();
    return series ? *series : std::map<std::string, double>{};
  }

  fs::path log_file() const { return dir_.path() / "log" / "tessarune.log"; }

  // One watchdog kick on a fresh ZefVX connection, answered.
  bool zefvx_answered() const {
    PeerSocket zefvx(zef_port_);
    return zefvx.connected() && zefvx.send("[ZEF WD 5 \r") && zefvx.read(3, reply_limit) == "OK\r";
  }

  // `count` status clients held open, eight from each address of 127.0.N.0 onwards (the
  // per-address cap), every other one with half a head sent.
  std::vector<std::unique_ptr<testing::StatusClient>> hold_status_clients(int count, int net) {
    std::vector<std::unique_ptr<testing::StatusClient>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<testing::StatusClient>(
          io_, status_port_, "127.0." + std::to_string(net) + "." + std::to_string(i / 8)));
      if (i % 2 == 0) held.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    }
    return held;
  }

  void fail_next_alarm_post() {
    httplib::Client api("127.0.0.1", backend_port_);
    httplib::Headers headers{{"Authorization", std::string("Bearer ") + token}};
    json fault{
        {"method", "POST"}, {"path", "/api/Categories/Alarm"}, {"status", 500}, {"count", 1}};
    auto reply = api.Post("/_faults", headers, fault.dump(), "application/json");
    ASSERT_TRUE(reply && reply->status < 300);
  }

  asio::io_context io_;  // before the status clients, which must go first
  TempDir dir_;
  int zef_port_ = free_port();
  int status_port_ = free_port();
  int backend_port_ = 0;
  std::optional<Process> backend_;
  std::optional<Process> service_;
  std::optional<httplib::Client> status_;
};

TEST_F(OperationsTest, MetricsCountAKnownExchangeExactly) {
  ASSERT_NO_FATAL_FAILURE(start_service("<AllowedSenders>127.0.0.1, ::1</AllowedSenders>"));
  // The start-up mirror first: its calls are counted too, and must be over before counting.
  ASSERT_TRUE(eventually(
      [&] { return metrics()["tessarune_definitions_updates_total{result=\"ok\"}"] == 1; },
      start_limit));
  const auto before = metrics();

  {
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    ASSERT_TRUE(zefvx.send("[ZEF WD 5 \r[ZEF RCVALARM,12,3,T]\r[ZEF WD x\r"));
    EXPECT_EQ(zefvx.read(6, reply_limit), "OK\rOK\r");
    ASSERT_NO_FATAL_FAILURE(fail_next_alarm_post());
    ASSERT_TRUE(zefvx.send("[ZEF RCVALARM,12,3,R]\r"));
    EXPECT_EQ(zefvx.read(6, reply_limit), "ERROR\r");
    EXPECT_EQ(zefvx.read_any(300ms), "");
  }
  ASSERT_TRUE(
      eventually([&] { return metrics()["tessarune_connections_open"] == 0; }, reply_limit));

  auto after = metrics();
  const std::map<std::string, double> deltas{
      {"tessarune_connections_accepted_total", 1},
      {"tessarune_connections_refused_total{reason=\"not_allowed\"}", 0},
      {"tessarune_segments_received_total", 4},
      {"tessarune_segments_undecodable_total", 1},
      {"tessarune_replies_total{reply=\"ok\"}", 2},
      {"tessarune_replies_total{reply=\"error\"}", 1},
      {"tessarune_reply_duration_seconds_count", 3},
      {"tessarune_backend_calls_total{operation=\"kick_watchdog\",outcome=\"2xx\"}", 1},
      {"tessarune_backend_calls_total{operation=\"post_alarm\",outcome=\"2xx\"}", 1},
      {"tessarune_backend_calls_total{operation=\"post_alarm\",outcome=\"5xx\"}", 1},
      {"tessarune_backend_call_duration_seconds_count", 3},
      {"tessarune_definitions_updates_total{result=\"ok\"}", 0},
  };
  for (const auto& [name, delta] : deltas) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(name));
    EXPECT_EQ(after[name] - before.at(name), delta);
  }
  EXPECT_GT(after["tessarune_watchdog_last_kick_timestamp_seconds"], 0);
  EXPECT_GT(after["tessarune_backend_last_success_timestamp_seconds"], 0);
  EXPECT_GT(after["tessarune_definitions_last_success_timestamp_seconds"], 0);

  auto parsed = testing::python_parse(get("/metrics").second);
  if (parsed) {
    EXPECT_TRUE(*parsed) << parsed->error();
  }

  // Ready names every check; stopping turns both answers to 503 before the listener goes.
  auto ready = json::parse(get("/health/ready").second);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["checks"]["listener"]["state"], "bound");
  EXPECT_EQ(ready["checks"]["backend"]["state"], "ok");
  EXPECT_EQ(ready["checks"]["definitions"]["state"], "ok");
  EXPECT_EQ(get("/health/ready").second.find(token), std::string::npos);

  service_->stop();
  auto ended = service_->wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "exit 0");
}

TEST_F(OperationsTest, ARefusedSenderIsClosedUnreadAndLoggedOncePerMinute) {
  ASSERT_NO_FATAL_FAILURE(start_service("<AllowedSenders>192.0.2.0/24</AllowedSenders>"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    PeerSocket zefvx(zef_port_);
    ASSERT_TRUE(zefvx.connected());
    zefvx.send("[ZEF WD 5 \r");
    EXPECT_TRUE(zefvx.closed_by_peer(reply_limit));
  }
  ASSERT_TRUE(eventually(
      [&] { return metrics()["tessarune_connections_refused_total{reason=\"not_allowed\"}"] == 3; },
      reply_limit));
  auto series = metrics();
  EXPECT_EQ(series["tessarune_connections_accepted_total"], 0);
  EXPECT_EQ(series["tessarune_segments_received_total"], 0);

  const auto log = read_file(log_file());
  std::size_t refusals = 0;
  for (const auto& record : log_records(log)) {
    if (record.find(" WARN tessarune::app - Refused client (127.0.0.1): not an allowed sender") !=
        std::string::npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1u) << log;
  EXPECT_EQ(log.find("New client"), std::string::npos);
  EXPECT_EQ(log.find("Received from ZefVX"), std::string::npos);
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long resident_kib(pid_t pid) {
  const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// The descriptors a process holds: all of them, and the TCP sockets on local port `port`
// (listening or connected), from /proc.
struct Descriptors {
  long all = 0;
  long on_port = 0;
};
Descriptors descriptors(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // /proc/net/tcp: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
  std::set<std::string> inodes;
  std::istringstream table(read_file(proc + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local.ends_with(hex_port)) inodes.insert("socket:[" + inode + "]");
  }
  Descriptors out;
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++out.all;
    std::error_code link_ec;
    if (inodes.contains(fs::read_symlink(it->path(), link_ec).string())) ++out.on_port;
  }
  return out;
}

// A few MiB, against 400 MiB offered. AddressSanitizer keeps freed blocks in its quarantine and
// maps shadow memory for them, so its build grows by some MiB more without holding anything.
#if defined(__SANITIZE_ADDRESS__)
constexpr long flood_growth_limit_kib = 32 * 1024;
#else
constexpr long flood_growth_limit_kib = 4 * 1024;
#endif

TEST_F(OperationsTest, AStatusHeaderFloodLeavesMemoryFlat) {
  ASSERT_NO_FATAL_FAILURE(start_service(""));
  // Warmed up first: the first answers allocate what every later one reuses.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/metrics").first, 200);
  const long before = resident_kib(service_->pid());
  ASSERT_GT(before, 0);

  // 400 connections, eight at a time from eight addresses, each streaming up to 1 MiB of short
  // header lines: 400 MiB offered, until the listener answers and closes each one.
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Flood: 0123456789abcdef\r\n";
  std::size_t closed_early = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<testing::StatusClient>> flood;
    for (int i = 0; i < 8; ++i) {
      flood.push_back(std::make_unique<testing::StatusClient>(io_, status_port_,
                                                              "127.0.0." + std::to_string(2 + i)));
      flood.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    }
    for (auto& client : flood) {
      for (std::size_t sent = 0; sent < 1024 * 1024 && client->send(lines); sent += lines.size()) {
      }
    }
    ASSERT_TRUE(testing::run_until_closed(io_, flood, reply_limit));
    for (auto& client : flood) {
      if (client->status() == 431 || client->status() == 0) ++closed_early;
    }
  }
  EXPECT_EQ(closed_early, 400u);
  EXPECT_EQ(get("/health/ready").first, 200);
  const long after = resident_kib(service_->pid());
  RecordProperty("resident_kib_before", std::to_string(before));
  RecordProperty("resident_kib_after", std::to_string(after));
  EXPECT_LE(after - before, flood_growth_limit_kib)
      << before << " KiB before, " << after << " KiB after";
}

TEST_F(OperationsTest, AStopWithStuckStatusClientsEndsWithin2s) {
  ASSERT_NO_FATAL_FAILURE(start_service(""));
  auto held = hold_status_clients(100, 1);
  const auto start = std::chrono::steady_clock::now();
  service_->stop();
  auto ended = service_->wait(2s);
  ASSERT_TRUE(ended) << "still running 2 s after the stop";
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "stop_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(ended->text(), "exit 0") << read_file(dir_.path() / "service.err");
  EXPECT_LE(took, 2s);
}

TEST_F(OperationsTest, AlarmsAreServedWhileStatusClientsFloodUnderAFileLimitOf256) {
  LINUX_INTERFACE("descriptor limit (prlimit) and /proc");
  // The test's own side holds a thousand sockets.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 2048 && own.rlim_max >= 2048) {
    own.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_GE(own.rlim_cur, 2048u) << "the test needs 2048 open files";
  ASSERT_NO_FATAL_FAILURE(start_service("", {"/usr/bin/prlimit", "--nofile=256:256", "--"}));
  const pid_t pid = service_->pid();
  ASSERT_NE(
      read_file("/proc/" + std::to_string(pid) + "/limits").find("Max open files            256"),
      std::string::npos);
  // The readiness probe's connection is closed by the listener's own thread a moment after the
  // reply: idle once only the listening socket is left.
  Descriptors idle;
  EXPECT_TRUE(eventually(
      [&] {
        idle = descriptors(pid, status_port_);
        return idle.on_port == 1;
      },
      2s))
      << idle.on_port << " sockets on the status port while idle";

  // A thousand attempts from 125 addresses, held open: most are closed at once.
  auto held = hold_status_clients(1000, 2);
  io_.restart();
  io_.run_for(500ms);
  const auto flooded = descriptors(pid, status_port_);
  RecordProperty("descriptors_idle", std::to_string(idle.all));
  RecordProperty("descriptors_flooded", std::to_string(flooded.all));
  RecordProperty("status_sockets_flooded", std::to_string(flooded.on_port));
  // The listening socket, the connection cap, and one being accepted and closed.
  EXPECT_LE(flooded.on_port, 1 + 32 + 1);
  EXPECT_LE(flooded.all, 256 - 64) << "no room left for ZefVX";
  std::size_t refused = 0;
  for (const auto& client : held) refused += client->closed_at() ? 1 : 0;
  EXPECT_GE(refused, 1000u - 32);

  // ZefVX is taken in and answered meanwhile, on twenty connections at once.
  std::vector<std::unique_ptr<PeerSocket>> zefvx;
  for (int i = 0; i < 20; ++i) {
    zefvx.push_back(std::make_unique<PeerSocket>(zef_port_));
    ASSERT_TRUE(zefvx.back()->connected());
    ASSERT_TRUE(zefvx.back()->send("[ZEF WD 5 \r"));
  }
  for (auto& peer : zefvx) EXPECT_EQ(peer->read(3, reply_limit), "OK\r");
  EXPECT_TRUE(zefvx_answered());

  // And a second wave hammering the port while the first is cut at its head deadline.
  auto wave = hold_status_clients(1000, 3);
  EXPECT_TRUE(zefvx_answered());
  held.clear();
  wave.clear();
  EXPECT_TRUE(eventually([&] { return get("/health/ready").first == 200; }, reply_limit));
  const auto log = read_file(log_file());
  EXPECT_EQ(log.find("Error accepting connection"), std::string::npos) << log;
}

TEST_F(OperationsTest, BadNewSettingsStopTheStartWithStatus2) {
  struct Case {
    const char* extra;
    const char* reason;
  };
  const Case cases[] = {
      {"<AllowedSenders>10.0.0.0/8 not-an-address</AllowedSenders>",
       "ERROR tessarune::app - Failed to construct config from config file: AllowedSenders: "
       "invalid entry `not-an-address`: not an IPv4 or IPv6 address"},
      {"<StatusAddress>127.0.0.1</StatusAddress>",
       "ERROR tessarune::app - Failed to construct config from config file: StatusAddress: "
       "invalid address `127.0.0.1`: invalid socket address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    fs::remove_all(dir_.path() / "log");
    write_file(dir_.path() / "settings.xml", settings_xml(c.extra));
    Process service(service_command(), environment(), dir_.path() / "out", dir_.path() / "err");
    auto ended = service.wait(start_limit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit 2");
    const auto log = read_file(log_file());
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

// Why the definitions did not load is told in full wherever the operator looks: the update's
// error line, readiness and the settings check.
TEST_F(OperationsTest, WhyTheDefinitionsDidNotLoadReachesEveryReport) {
  ASSERT_NO_FATAL_FAILURE(start_service(""));
  const auto zef = dir_.path() / "zefdef.xml";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"not well formed",
       [&] { write_file(zef, "<ZefDefs><Location Code='1' Name='a'></ZefDefs>"); },
       "Invalid XML detected: mismatched tag at line 1 column 40"},
      {"a code that is not a number",
       [&] {
         write_file(zef,
                    "<ZefDefs>\n  <Location Code='12' Name='Hal'/>\n  <Location Code='-1' "
                    "Name='b'/>\n</ZefDefs>\n");
       },
       "Invalid XML detected: invalid value \"-1\" for field `Code`, expected an unsigned 32-bit "
       "integer at line 3 column 33"},
      // Last: the file is a link that leads nowhere from here on.
      {"a file that cannot be opened",
       [&] {
         fs::create_symlink("loop-b", dir_.path() / "loop-a");
         fs::create_symlink("loop-a", dir_.path() / "loop-b");
         fs::create_symlink("loop-a", dir_.path() / "zefdef.new");
         fs::rename(dir_.path() / "zefdef.new", zef);
       },
       "The file '" + native_path(zef) +
           "' could not be opened: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (windows_program() && c.error.starts_with("The file")) continue;  // a Linux link loop
    c.spoil();
    const auto line = " ERROR tessarune::app - Updating zefdefs error: " + c.error;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& record : log_records(read_file(log_file()))) {
            if (record.ends_with(line)) return true;
          }
          return false;
        },
        reply_limit))
        << read_file(log_file());

    auto [status, body] = get("/health/ready");
    EXPECT_EQ(status, 200) << "definitions that do not load leave the service ready";
    auto ready = json::parse(body, nullptr, false);
    EXPECT_EQ(ready["checks"]["definitions"]["state"], "failed") << body;
    EXPECT_EQ(ready["checks"]["definitions"]["last_error"], c.error) << body;

    Process check(program_command({"--check-config"}), environment(), dir_.path() / "check.out",
                  dir_.path() / "check.err");
    auto ended = check.wait(start_limit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit 2");
    // The Windows program's console ends its lines with CR LF.
    const auto finding = ": ZefFile: " + c.error + (windows_program() ? "\r\n" : "\n");
    EXPECT_NE(read_file(dir_.path() / "check.err").find(finding), std::string::npos)
        << read_file(dir_.path() / "check.err");
  }
}

TEST_F(OperationsTest, CheckConfigExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string settings;  // written before the run; "" leaves the file out
    int status;
  };
  const auto path = (dir_.path() / "settings.xml").string();
  const Case cases[] = {
      {{"--check-config"}, settings_xml(""), 0},
      {{"--check-config", "--online"}, settings_xml(""), 0},
      {{"--check-config", "--settings", native_path(path)},
       settings_xml("<StatusAddress>x</StatusAddress>"),
       2},
      {{"--check-config"}, "", 2},
      {{"--check-config", "--frob"}, settings_xml(""), 64},
      {{"--version"}, "", 0},
      {{"--help"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove(path);
    if (!c.settings.empty()) write_file(path, c.settings);
    Process check(program_command(c.args), environment(), dir_.path() / "out", dir_.path() / "err");
    auto ended = check.wait(start_limit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "exit " + std::to_string(c.status)) << read_file(dir_.path() / "err");
    EXPECT_EQ(read_file(dir_.path() / "err").find(token), std::string::npos);
    EXPECT_EQ(read_file(dir_.path() / "out").find(token), std::string::npos);
    if (c.args.back() == "--help") {
      EXPECT_NE(read_file(dir_.path() / "out").find("tessarune --console "), std::string::npos);
    }
  }
  // A check never starts the service: nothing listens on its port.
  EXPECT_FALSE(PeerSocket(zef_port_).connected());
}

}  // namespace
}  // namespace tessarune::e2e
