#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backend_faults.hpp"
#include "backend_model.hpp"
#include "backend_page.hpp"
#include "sim_options.hpp"
#include "sim_run.hpp"
#include "sim_script.hpp"

namespace tessarune::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- zefvx-sim: segment notation, scripts, command line -----------------------------------------

TEST(SimNotation, UnescapeTable) {
  struct Case {
    const char* text;
    tl::expected<std::string, std::string> expected;
  };
  auto bad = [](const char* why) { return tl::make_unexpected(std::string(why)); };
  const Case cases[] = {
      {"[ZEF WD 5 ", "[ZEF WD 5 "},
      {"a\\rb\\nc\\td\\\\e", "a\rb\nc\td\\e"},
      {"caf\\xE9 \\xeb", "caf\xE9 \xEB"},
      {"\\x00\\xff", std::string("\0\xFF", 2)},
      {"\\\\x41", "\\x41"},  // an escaped backslash does not start an escape
      {"", ""},
      {"a\\q", bad("unknown escape \\q")},
      {"end\\", bad("lone backslash at the end")},
      {"\\x4", bad("\\x needs two hex digits")},
      {"\\xG0", bad("\\x needs two hex digits")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unescape_segment(c.text), c.expected);
  }
}

TEST(SimNotation, EscapeIsPrintableAndReadsBack) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  auto escaped = escape_segment(every_byte);
  for (char c : escaped) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  EXPECT_EQ(unescape_segment(escaped), every_byte);
  EXPECT_EQ(escape_segment("[ZEF RCVALARM,1,2,T,1,caf\xE9]\r"),
            "[ZEF RCVALARM,1,2,T,1,caf\\xE9]\\r");
}

TEST(SimScript, ReadsStepsAndSkipsCommentsAndBlankLines) {
  const std::string script =
      "# a site check\n"
      "[ZEF WD 5 \n"
      "\n"
      "   \t\n"
      "~garbage\r\n"  // saved with Windows line ends
      "~\n"           // the empty segment, unanswered
      "[ZEF RCVALARM,12,3,T,1,Caf\\xE9 \\\\ 2]\n"
      "\\x23 not a comment";
  auto steps = parse_script(script);
  ASSERT_TRUE(steps) << steps.error();
  const std::vector<SimStep> expected = {
      {"[ZEF WD 5 ", true},
      {"garbage", false},
      {"", false},
      {"[ZEF RCVALARM,12,3,T,1,Caf\xE9 \\ 2]", true},
      {"# not a comment", true},
  };
  EXPECT_EQ(*steps, expected);

  auto broken = parse_script("# fine\n[ZEF WD 5 \n[ZEF \\q]\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "line 3: unknown escape \\q");
}

TEST(SimArgs, KeepsSegmentOrderAndReadsDurations) {
  auto options = parse_sim_args({"--timeout", "2", "127.0.0.1:7300", "[ZEF WD 5 ", "--no-reply",
                                 "junk\\xE9", "--grace", "50", "--hold", "1500ms", "[ZEF WD 1 "});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->address(), "127.0.0.1:7300");
  const std::vector<SimStep> expected = {
      {"[ZEF WD 5 ", true}, {"junk\xE9", false}, {"[ZEF WD 1 ", true}};
  EXPECT_EQ(options->steps, expected);
  EXPECT_EQ(options->timeout, 2s);
  EXPECT_EQ(options->grace, 50ms);
  EXPECT_EQ(options->hold, 1500ms);

  auto v6 = parse_sim_args({"[::1]:7300"});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->address(), "[::1]:7300");
}

TEST(SimArgs, UsageErrorsTable) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"localhost"},
      {"localhost:0"},
      {"localhost:65536"},
      {":7300"},
      {"localhost:7300", "--connections", "0"},
      {"localhost:7300", "--timeout", "-1"},
      {"localhost:7300", "--watchdog", "5m"},
      {"localhost:7300", "--bogus"},
      {"localhost:7300", "--grace"},
      {"localhost:7300", "bad\\escape"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_FALSE(parse_sim_args(args));
  }
}

// --- zefvx-sim: one connection against a scripted peer ------------------------------------------

// What the peer does with one segment: write these chunks (none: stay silent), then maybe close.
struct PeerAnswer {
  std::vector<std::string> chunks;
  bool close = false;
};

// A loopback stand-in for the service: accepts one connection, cuts what it reads at CR and
// answers each segment as `answer` says. Keeps every byte it received.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<PeerAnswer(const std::string&)> answer)
      : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Every wait is bounded, so a test whose client never comes still ends.
  bool wait_readable(int fd) {
    for (int slices = 0; slices < 100 && !stop_; ++slices) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string pending;
    while (wait_readable(fd)) {
      char chunk[1024];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        received_.append(chunk, static_cast<std::size_t>(n));
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      bool closed = false;
      for (auto cr = pending.find('\r'); cr != std::string::npos && !closed;
           cr = pending.find('\r')) {
        auto answer = answer_(pending.substr(0, cr));
        pending.erase(0, cr + 1);
        for (const auto& bytes : answer.chunks) {
          ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(20ms);
        }
        closed = answer.close;
      }
      if (closed) break;
    }
    ::close(fd);
  }

  std::function<PeerAnswer(const std::string&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
};

// Answers like the service would: OK to a watchdog, the alarm's text decides for alarms
// ("err" → ERROR, "split" → OK in two writes, "close" → hang up), anything else gets nothing.
PeerAnswer service_like(const std::string& segment) {
  if (segment.starts_with("[ZEF WD")) return {{"OK\r"}};
  if (!segment.starts_with("[ZEF RCVALARM")) return {};
  if (segment.ends_with("err]")) return {{"ERROR\r"}};
  if (segment.ends_with("split]")) return {{"O", "K\r"}};
  if (segment.ends_with("close]")) return {{}, true};
  if (segment.ends_with("silent]")) return {};
  return {{"OK\r"}};
}

struct RunOutcome {
  SimResult result;
  std::vector<std::string> reports;
  std::vector<std::string> errors;
};

RunOutcome run_against(int port, std::vector<SimStep> steps,
                       std::optional<std::uint32_t> watchdog = std::nullopt, bool crlf = false) {
  SimOptions options;
  options.host = "127.0.0.1";
  options.port = std::to_string(port);
  options.steps = std::move(steps);
  options.timeout = 300ms;
  options.grace = 100ms;
  options.watchdog_minutes = watchdog;
  options.crlf = crlf;
  RunOutcome outcome;
  SimOutput output{[&](const std::string& line) { outcome.reports.push_back(line); },
                   [&](const std::string& line) { outcome.errors.push_back(line); }};
  std::atomic<bool> stop{false};
  outcome.result = run_connection(options, 1, output, stop);
  return outcome;
}

TEST(SimRun, SendsExactBytesAndPassesWhenEveryReplyIsOk) {
  ScriptedPeer peer(service_like);
  auto outcome = run_against(peer.port(),
                             {{"[ZEF RCVALARM,12,3,T,1,Caf\xE9]", true},
                              {"[ZEF RCVALARM,12,3,T,1,split]", true},
                              {"junk", false}},
                             5);
  EXPECT_EQ(outcome.result.status, SimStatus::Pass);
  EXPECT_EQ(outcome.result.tally.sent, 4u);
  EXPECT_EQ(outcome.result.tally.ok, 3u);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(peer.received(),
            "[ZEF WD 5 \r[ZEF RCVALARM,12,3,T,1,Caf\xE9]\r[ZEF RCVALARM,12,3,T,1,split]\rjunk\r");
  ASSERT_EQ(outcome.reports.size(), 4u);
  EXPECT_TRUE(outcome.reports[1].starts_with("\"[ZEF RCVALARM,12,3,T,1,Caf\\xE9]\" -> OK ("))
      << outcome.reports[1];
  EXPECT_EQ(outcome.reports[3], "\"junk\" -> no reply, as expected");
}

TEST(SimRun, CrlfPutsTheLineFeedBeforeTheNextSegment) {
  // A peer that cuts at CR sees the LF at the start of the next segment and cannot decode it.
  ScriptedPeer peer(service_like);
  auto outcome =
      run_against(peer.port(), {{"[ZEF WD 1 ", true}, {"[ZEF WD 2 ", true}}, std::nullopt, true);
  EXPECT_EQ(peer.received(), "[ZEF WD 1 \r\n[ZEF WD 2 \r\n");
  EXPECT_EQ(outcome.result.status, SimStatus::Failed);
  EXPECT_EQ(outcome.result.tally.missing, 1u);
}

TEST(SimRun, FailuresTable) {
  struct Case {
    const char* name;
    SimStep step;
    SimStatus status;
    const char* line_end;  // how the report (or error) line for the step ends
  };
  const Case cases[] = {
      {"error reply", {"[ZEF RCVALARM,1,2,T,1,err]", true}, SimStatus::Failed, " ms)"},
      {"missing reply",
       {"[ZEF RCVALARM,1,2,T,1,silent]", true},
       SimStatus::Failed,
       "no reply within 300 ms: MISSING"},
      {"reply where none was due",
       {"[ZEF WD 5 ", false},
       SimStatus::Failed,
       "UNEXPECTED, no reply was due"},
      {"peer hangs up",
       {"[ZEF RCVALARM,1,2,T,1,close]", true},
       SimStatus::ConnectionError,
       "closed by the peer after \"[ZEF RCVALARM,1,2,T,1,close]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(service_like);
    // The OK after the failing step shows the run goes on, or stops for a lost connection.
    auto outcome = run_against(peer.port(), {c.step, {"[ZEF WD 1 ", true}});
    EXPECT_EQ(outcome.result.status, c.status);
    auto lines = c.status == SimStatus::ConnectionError ? outcome.errors : outcome.reports;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().ends_with(c.line_end)) << lines.front();
    bool went_on = outcome.result.tally.ok == 1;
    EXPECT_EQ(went_on, c.status != SimStatus::ConnectionError);
  }
}

TEST(SimRun, RefusedConnectionIsAConnectionError) {
  int port;
  {
    // A port that was free a moment ago and has no listener now.
    ScriptedPeer gone([](const std::string&) { return PeerAnswer{}; });
    port = gone.port();
  }
  auto outcome = run_against(port, {{"[ZEF WD 5 ", true}});
  EXPECT_EQ(outcome.result.status, SimStatus::ConnectionError);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0], "zefvx-sim: cannot connect to 127.0.0.1:" + std::to_string(port) +
                                   ": Connection refused");
}

// --- tessarune-backend: the state model ---------------------------------------------------------

constexpr const char* token = "s3cret";

HttpRequest api(std::string method, std::string path, std::string body = {},
                std::optional<std::string> authorization = std::string("Bearer s3cret")) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  request.authorization = std::move(authorization);
  return request;
}

json parsed(const HttpReply& reply) { return json::parse(reply.body); }

struct BackendFixture : ::testing::Test {
  std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
  Backend backend{[this] {
    BackendConfig config;
    config.token = token;
    config.clock = [this] { return now; };
    return config;
  }()};

  int status_of(std::string method, std::string path, std::string body = {}) {
    return backend.handle(api(std::move(method), std::move(path), std::move(body))).status;
  }
  void post_alarm(bool value, const std::string& unique_id) {
    json alarm{{"alarm_value", value}, {"category_topic", "3"}, {"location_custom_id", "12"},
               {"message", ""},        {"name", unique_id},     {"unique_id", unique_id}};
    ASSERT_EQ(status_of("POST", "/api/Categories/Alarm", alarm.dump()), 201);
  }
  std::vector<std::string> active_ids() {
    std::vector<std::string> ids;
    auto state = backend.state();
    for (const auto& event : state["active_alarms"]) ids.push_back(event["unique_id"]);
    return ids;
  }
};

TEST_F(BackendFixture, AppliesWritesAndDeletesALocationsCategoriesWithIt) {
  EXPECT_EQ(status_of("POST", "/api/Locations", R"({"custom_id":"12","name":"Hal 2"})"), 201);
  EXPECT_EQ(status_of("POST", "/api/Locations", R"({"name":"Kantoor","custom_id":"20","id":7})"),
            201);
  for (const char* category : {R"({"location_custom_id":"12","topic":"3","name":"Brand"})",
                               R"({"location_custom_id":"12","topic":"4","name":"Inbraak"})",
                               R"({"location_custom_id":"20","topic":"1","name":"Deur"})"}) {
    EXPECT_EQ(status_of("POST", "/api/Categories", category), 201);
  }
  EXPECT_EQ(status_of("PUT", "/api/Locations/CustomId/20", R"({"custom_id":"20","name":"Kant"})"),
            200);
  EXPECT_EQ(status_of("PUT", "/api/Categories/Locations/CustomId/20/Topic/1",
                      R"({"location_custom_id":"20","name":"Deur open","topic":"1"})"),
            200);
  EXPECT_EQ(status_of("DELETE", "/api/Locations/CustomId/12"), 204);

  EXPECT_EQ(parsed(backend.handle(api("GET", "/api/Locations"))),
            json::parse(R"({"locations":[{"custom_id":"20","name":"Kant"}]})"));
  EXPECT_EQ(parsed(backend.handle(api("GET", "/api/Categories"))), json::parse(R"({"categories":[
                {"location_custom_id":"20","topic":"1","name":"Deur open"}]})"));
  // The categories went with their location: making it again starts empty.
  EXPECT_EQ(status_of("POST", "/api/Locations", R"({"custom_id":"12","name":"Hal 2"})"), 201);
  EXPECT_EQ(status_of("DELETE", "/api/Categories/Locations/CustomId/12/Topic/3"), 404);
}

TEST_F(BackendFixture, StatusRulesTable) {
  ASSERT_EQ(status_of("POST", "/api/Locations", R"({"custom_id":"12","name":"Hal"})"), 201);
  ASSERT_EQ(status_of("POST", "/api/Categories",
                      R"({"location_custom_id":"12","topic":"3","name":"Brand"})"),
            201);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/Locations", R"({"custom_id":"12","name":"Again"})", 409},
      {"POST", "/api/Categories", R"({"location_custom_id":"12","topic":"3","name":"x"})", 409},
      {"POST", "/api/Categories", R"({"location_custom_id":"99","topic":"3","name":"x"})", 404},
      {"PUT", "/api/Locations/CustomId/13", R"({"custom_id":"13","name":"x"})", 404},
      {"DELETE", "/api/Locations/CustomId/012", "", 404},  // keys are texts, not numbers
      {"PUT", "/api/Categories/Locations/CustomId/12/Topic/4",
       R"({"location_custom_id":"12","topic":"4","name":"x"})", 404},
      {"DELETE", "/api/Categories/Locations/CustomId/13/Topic/3", "", 404},
      {"POST", "/api/Locations", R"({"custom_id":"13","name":"x")", 400},
      {"POST", "/api/Locations", "", 400},
      {"POST", "/api/Locations", R"(["custom_id","name"])", 400},
      {"POST", "/api/Locations", R"({"custom_id":"13"})", 400},
      {"POST", "/api/Locations", R"({"custom_id":13,"name":"x"})", 400},
      {"POST", "/api/Locations", R"({"custom_id":"","name":"x"})", 400},
      {"PUT", "/api/Locations/CustomId/12", R"({"custom_id":"12","name":null})", 400},
      {"POST", "/api/Categories", R"({"location_custom_id":"12","name":"x"})", 400},
      {"POST", "/api/Categories/Alarm",
       R"({"alarm_value":"true","category_topic":"3","location_custom_id":"12","message":"",
           "name":"n","unique_id":"u"})",
       400},
      {"POST", "/api/Categories/Alarm", R"({"alarm_value":true,"category_topic":"3"})", 400},
      {"POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":-1})", 400},
      {"POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":30.5})", 400},
      {"POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":4294967296})", 400},
      {"POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":4294967295})", 200},
      {"POST", "/api/Alarm", "{}", 404},
      {"POST", "/Categories/Alarm", "{}", 404},
      {"POST", "/apiCategories", "{}", 404},
      {"GET", "/api/Categories/Alarm", "", 405},
      {"DELETE", "/api/Locations", "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(status_of(c.method, c.path, c.body), c.status);
  }
  // None of the refused writes changed anything.
  auto state = backend.state();
  EXPECT_EQ(state["locations"], json::parse(R"([{"custom_id":"12","name":"Hal"}])"));
  EXPECT_EQ(state["categories"].size(), 1u);
  EXPECT_TRUE(state["events"].empty());
}

TEST_F(BackendFixture, TokenCheckTable) {
  struct Case {
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 401},
      {"Bearer s3cret", 200},
      {"bearer s3cret", 200},
      {"Bearer s3cre", 401},
      {"Bearer s3cretx", 401},
      {"Bearer S3CRET", 401},
      {"Bearer  s3cret", 401},
      {"Basic s3cret", 401},
      {"s3cret", 401},
      {"Bearer ", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    auto reply = backend.handle(api("GET", "/api/Locations", "", c.authorization));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.headers, (decltype(reply.headers){{"WWW-Authenticate", "Bearer"}}));
    }
  }
  // Fault control is no way around the token.
  EXPECT_EQ(backend.handle(api("DELETE", "/_faults", "", std::nullopt)).status, 401);
}

TEST_F(BackendFixture, StatusPagesNeedNoTokenButStayOnLoopback) {
  auto remote = api("GET", "/state", "", std::nullopt);
  auto local = remote;
  remote.from_loopback = false;
  EXPECT_EQ(backend.handle(local).status, 200);
  EXPECT_EQ(backend.handle(remote).status, 403);

  BackendConfig config;
  config.token = token;
  config.public_status = true;
  Backend open(std::move(config));
  EXPECT_EQ(open.handle(remote).status, 200);
  // Only the status pages are opened up.
  remote.path = "/api/Locations";
  EXPECT_EQ(open.handle(remote).status, 401);
}

TEST_F(BackendFixture, ActiveAlarmsFollowTheLatestEventOfEachUniqueId) {
  post_alarm(true, "12Brand");
  post_alarm(true, "12Inbraak");
  post_alarm(true, "12Brand");  // a repeat keeps one entry
  EXPECT_EQ(active_ids(), (std::vector<std::string>{"12Inbraak", "12Brand"}));
  post_alarm(false, "12Brand");
  post_alarm(false, "12Unknown");  // a restore of nothing is recorded and changes nothing
  EXPECT_EQ(active_ids(), (std::vector<std::string>{"12Inbraak"}));

  auto events = backend.state()["events"];
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3]["alarm_value"], false);
  EXPECT_EQ(events[3]["unique_id"], "12Brand");
  EXPECT_EQ(events[3]["time"], "2024-05-01T00:00:00.000Z");
  EXPECT_LT(events[0]["seq"].get<int>(), events[4]["seq"].get<int>());
}

TEST_F(BackendFixture, AnAlarmStaysActiveAfterItsEventLeftTheHistory) {
  post_alarm(true, "first");
  for (std::size_t i = 0; i < Backend::max_history; ++i) post_alarm(false, "other");
  auto state = backend.state();
  EXPECT_EQ(state["events"].size(), Backend::max_history);
  EXPECT_EQ(state["events"][0]["unique_id"], "other");
  EXPECT_EQ(active_ids(), (std::vector<std::string>{"first"}));
}

TEST_F(BackendFixture, WatchdogIsLateOnlyAfterTheAnnouncedSeconds) {
  auto watchdog = [&] { return backend.state()["watchdog"]; };
  EXPECT_EQ(watchdog(), json::parse(R"({"last_kick":null,"next_kick_before_secs":null,
                                         "late":false})"));
  ASSERT_EQ(status_of("POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":30})"), 200);
  auto kicked = now;
  now = kicked + 30s;
  EXPECT_EQ(watchdog()["late"], false);
  now = kicked + 31s;
  EXPECT_EQ(watchdog()["late"], true);
  ASSERT_EQ(status_of("POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":60})"), 200);
  now += 59s;
  EXPECT_EQ(watchdog(), json::parse(R"({"last_kick":"2024-05-01T00:00:31.000Z",
                                         "next_kick_before_secs":60,"late":false})"));
  EXPECT_EQ(backend.state()["kicks"].size(), 2u);
}

TEST_F(BackendFixture, FaultsAnswerInsteadOfApplyingUntilUsedUp) {
  ASSERT_EQ(status_of("POST", "/_faults",
                      R"({"method":"POST","path":"/api/Locations","status":503,"count":2})"),
            201);
  ASSERT_EQ(status_of("POST", "/_faults",
                      R"({"method":"*","path":"/api/Interface/Watchdog","delay_ms":1500})"),
            201);
  const char* location = R"({"custom_id":"12","name":"Hal"})";
  EXPECT_EQ(status_of("POST", "/api/Locations", location), 503);
  EXPECT_TRUE(backend.state()["locations"].empty());
  EXPECT_EQ(status_of("POST", "/api/Locations", location), 503);
  EXPECT_EQ(status_of("POST", "/api/Locations", location), 201);

  // A delay holds the answer back but the request still counts.
  auto delayed =
      backend.handle(api("POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":30})"));
  EXPECT_EQ(delayed.status, 200);
  EXPECT_EQ(delayed.delay, 1500ms);
  EXPECT_EQ(backend.state()["kicks"].size(), 1u);

  EXPECT_EQ(status_of("POST", "/_faults", R"({"method":"GET","path":"/api/Locations"})"), 400);
  EXPECT_EQ(
      status_of("POST", "/_faults", R"({"method":"GET","path":"/api/Locations","status":700})"),
      400);
  EXPECT_EQ(status_of("DELETE", "/_faults"), 200);
  EXPECT_TRUE(backend.state()["faults"].empty());
  EXPECT_EQ(
      backend.handle(api("POST", "/api/Interface/Watchdog", R"({"next_kick_before_secs":30})"))
          .delay,
      0ms);
}

// The start-up line names the base the stand-in serves, so both come from the one rule.
TEST(BackendBase, ShownAsItIsServed) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api", "/api"}, {"api/", "/api"}, {"/a/b//", "/a/b"}, {"/", ""}, {"", ""},
  };
  for (const auto& [configured, served] : cases) {
    SCOPED_TRACE(configured);
    BackendConfig config;
    config.base = configured;
    config.token = token;
    Backend backend(std::move(config));
    EXPECT_EQ(backend.base(), served);
    EXPECT_EQ(backend.handle(api("GET", backend.base() + "/Locations")).status, 200);
  }
}

TEST(BackendFaultOption, ParseTable) {
  struct Case {
    FaultOption kind;
    const char* spec;
    std::optional<Fault> expected;
  };
  auto fault = [](const char* method, const char* path, int status, int delay_ms) {
    Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.delay = std::chrono::milliseconds(delay_ms);
    return f;
  };
  const Case cases[] = {
      {FaultOption::Fail, "POST:/api/Categories/Alarm=500",
       fault("POST", "/api/Categories/Alarm", 500, 0)},
      {FaultOption::Delay, "*:/api/Locations=6000", fault("*", "/api/Locations", 0, 6000)},
      {FaultOption::Fail, "PUT:/a=b:c=404", fault("PUT", "/a=b:c", 404, 0)},
      {FaultOption::Fail, "GET:/api/Locations=99", std::nullopt},
      {FaultOption::Fail, "GET:/api/Locations=600", std::nullopt},
      {FaultOption::Fail, ":/api/Locations=500", std::nullopt},
      {FaultOption::Fail, "GET:api/Locations=500", std::nullopt},
      {FaultOption::Fail, "GET/api/Locations=500", std::nullopt},
      {FaultOption::Delay, "GET:/api/Locations=-1", std::nullopt},
      {FaultOption::Delay, "GET:/api/Locations", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto parsed_fault = parse_fault_option(c.kind, c.spec);
    if (c.expected) {
      ASSERT_TRUE(parsed_fault) << parsed_fault.error();
      EXPECT_EQ(*parsed_fault, *c.expected);
    } else {
      EXPECT_FALSE(parsed_fault);
    }
  }
}

TEST(BackendPeers, LoopbackTable) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.200.1.2", true},
      {"::1", true},        {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},  {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false}, {"::2", false},
      {"localhost", false}, {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_address(address), loopback) << address;
  }
}

TEST_F(BackendFixture, StatusPageEscapesEveryValue) {
  ASSERT_EQ(status_of("POST", "/api/Locations",
                      R"({"custom_id":"1","name":"<script>alert('x')</script> & \"q\""})"),
            201);
  post_alarm(true, "<img src=x onerror=alert(1)>");
  auto reply = backend.handle(api("GET", "/", "", std::nullopt));
  EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find(R"(<meta http-equiv="refresh" content="2">)"), std::string::npos);
  EXPECT_NE(reply.body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"),
            std::string::npos);
  EXPECT_EQ(reply.body.find("<script"), std::string::npos);
  EXPECT_EQ(reply.body.find("<img"), std::string::npos);
}

TEST(BackendStatusPage, LinksToTheServiceStatusWhenGiven) {
  const auto state = Backend(BackendConfig{}).state();
  EXPECT_EQ(status_page(state).find("/health/ready"), std::string::npos);
  const auto page = status_page(state, "http://127.0.0.1:9469/?a=\"&b");
  EXPECT_NE(page.find(R"(<a href="http://127.0.0.1:9469/?a=&quot;&amp;b/health/ready">ready</a>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("/metrics\">metrics</a>"), std::string::npos);
}

TEST_F(BackendFixture, RecordsEachApiExchangeWithoutTheToken) {
  auto sent = api("POST", "/api/Locations", R"({"custom_id":"1","name":"Hal"})");
  sent.content_type = "application/json";
  auto line = backend.exchange_record(sent, backend.handle(sent));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find(token), std::string::npos) << *line;
  EXPECT_EQ(json::parse(*line), (json{{"method", "POST"},
                                      {"path", "/api/Locations"},
                                      {"api_path", "/Locations"},
                                      {"authorization", "Bearer"},
                                      {"content_type", "application/json"},
                                      {"body", R"({"custom_id":"1","name":"Hal"})"},
                                      {"body_utf8", true},
                                      {"status", 201},
                                      {"answer_content_type", "application/json"},
                                      {"answer", R"({"custom_id":"1","name":"Hal"})"}}));

  // What the checker must see as wrong is kept as it came: a path beside the base, no token, a
  // body that is not UTF-8.
  auto astray = api("DELETE", "/apiX/Locations/CustomId/1", "\xFF", std::nullopt);
  auto record = json::parse(*backend.exchange_record(astray, backend.handle(astray)));
  EXPECT_EQ(record["api_path"], nullptr);
  EXPECT_EQ(record["authorization"], nullptr);
  EXPECT_EQ(record["body_utf8"], false);
  EXPECT_EQ(record["status"], 401);
  EXPECT_EQ(record["answer_content_type"], "application/json");

  // The stand-in's own pages are not the API.
  for (const char* page : {"/", "/state", "/_faults", "/openapi.yaml"}) {
    auto request = api("GET", page);
    EXPECT_FALSE(backend.exchange_record(request, backend.handle(request))) << page;
  }
}

TEST(BackendApiDocument, ServedToEveryPeerWhenGivenAndLinkedFromThePage) {
  BackendConfig config;
  config.api_document = "openapi: 3.1.0\n";
  Backend backend(std::move(config));
  auto request = api("GET", "/openapi.yaml", "", std::nullopt);
  request.from_loopback = false;
  auto reply = backend.handle(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/yaml");
  EXPECT_EQ(reply.body, "openapi: 3.1.0\n");
  EXPECT_EQ(Backend(BackendConfig{}).handle(request).status, 404);
  EXPECT_NE(status_page(backend.state()).find(R"(<a href="/openapi.yaml">)"), std::string::npos);
}

TEST_F(BackendFixture, StateStaysWritableWithPathsThatAreNotUtf8) {
  // Regression: a percent-decoded path can hold any byte; writing /state must not throw.
  EXPECT_EQ(status_of("DELETE", "/api/Locations/CustomId/\xFF"), 404);
  auto reply = backend.handle(api("GET", "/state", "", std::nullopt));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body)["requests"].size(), 1u);
}

}  // namespace
}  // namespace tessarune::tools
