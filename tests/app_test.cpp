#include "app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/health.hpp"
#include "base/metrics.hpp"
#include "platform/watcher.hpp"
#include "restapi/restclient.hpp"
#include "service/group_state.hpp"
#include "support/certificates.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/recording_server.hpp"
#include "support/tinyproxy.hpp"

namespace tessarune::app {
namespace {

using asio::ip::tcp;
namespace fs = std::filesystem;

TEST(PeerText, Ipv4AndIpv6) {
  EXPECT_EQ(peer_text({asio::ip::make_address("127.0.0.1"), 4242}), "127.0.0.1:4242");
  EXPECT_EQ(peer_text({asio::ip::make_address("::1"), 80}), "[::1]:80");
}

// Answers every segment with its own bytes and a CR, and fails on "bad" like an undecodable one.
struct EchoService {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::string> reply = std::make_shared<std::string>();
  asio::awaitable<tl::expected<std::string_view, std::string>> call(std::string_view segment) {
    seen->emplace_back(segment);
    if (segment == "bad") co_return tl::make_unexpected(std::string("undecodable"));
    *reply = std::string(segment) + "\r";
    co_return std::string_view(*reply);
  }
};

// A loopback acceptor on port 0 with serve_client behind it, driven on this thread.
struct ServedConnection {
  explicit ServedConnection(ConnectionLimits limits = {}) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    acceptor_.async_accept([this, limits](asio::error_code ec, tcp::socket socket) {
      accepted_ = true;
      ASSERT_FALSE(ec);
      auto peer = socket.remote_endpoint();
      asio::co_spawn(io_, serve_client(std::move(socket), peer, service_, limits),
                     [this](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       done_ = true;
                     });
    });
    client_.connect(acceptor_.local_endpoint());
    // Served before the peer does anything, so that even a peer that resets at once is served.
    for (int i = 0; i < 2000 && !accepted_; ++i) io_.run_for(std::chrono::milliseconds(5));
  }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  std::string receive(std::size_t bytes) {
    std::string out(bytes, '\0');
    std::size_t got = 0;
    client_.non_blocking(true);
    for (int i = 0; i < 2000 && got < bytes; ++i) {
      io_.run_for(std::chrono::milliseconds(5));
      asio::error_code ec;
      got += client_.read_some(asio::buffer(out.data() + got, bytes - got), ec);
    }
    out.resize(got);
    return out;
  }

  void run_until_done() {
    for (int i = 0; i < 2000 && !done_; ++i) io_.run_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done_);
  }

  testing::LogCapture log_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket client_{io_};
  EchoService service_;
  bool accepted_ = false;
  bool done_ = false;
};

class ServeClientTest : public ::testing::Test, protected ServedConnection {};

TEST_F(ServeClientTest, RepliesInOrderAndSkipsFailedSegments) {
  send("a\rbad\rb");
  send("c\r\r");
  EXPECT_EQ(receive(6), "a\rbc\r\r");
  EXPECT_EQ(*service_.seen, (std::vector<std::string>{"a", "bad", "bc", ""}));
}

TEST_F(ServeClientTest, FinalSegmentWithoutCarriageReturnIsHandled) {
  send("a\rlast");
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(receive(7), "a\rlast\r");
  run_until_done();
  auto peer = peer_text(client_.local_endpoint());
  EXPECT_TRUE(log_.contains("client (" + peer + ") disconnected"));
}

TEST_F(ServeClientTest, OverlongSegmentEndsOnlyThisConnection) {
  send("ok\r");
  send(std::string(segment_reader::max_segment_bytes + 1, 'x'));
  EXPECT_EQ(receive(3), "ok\r");
  run_until_done();
  EXPECT_EQ(log_.starting_with("Handling client error: "),
            (std::vector<std::string>{
                "Handling client error: segment longer than 65536 bytes without a carriage "
                "return"}));
}

// `bytes` bytes and a CR.
std::string segment_of(std::size_t bytes) {
  std::string segment(bytes, 'x');
  segment.push_back('\r');
  return segment;
}

// How the input ended decides the one line (or none) that the connection leaves in the log.
TEST(ServeClient, EachEndingOfTheInputIsLoggedItsOwnWay) {
  const std::string too_long =
      "Handling client error: segment longer than 65536 bytes without a carriage return";
  struct Case {
    const char* name;
    std::function<void(ServedConnection&)> peer;
    std::vector<std::string> handled;
    bool disconnected;                // "client (...) disconnected"
    std::vector<std::string> errors;  // "Handling client error: ..."
  };
  const Case cases[] = {
      // The reply goes to a peer that has gone: the end of stream already seen still ends the
      // connection as a disconnection, not as a failed read.
      {"final segment, then the peer is gone",
       [](ServedConnection& c) {
         c.send("last");
         c.client_.close();
       },
       {"last"},
       true,
       {}},
      {"reset by the peer: silent",
       [](ServedConnection& c) {
         c.client_.set_option(asio::socket_base::linger(true, 0));
         c.client_.close();
       },
       {},
       false,
       {}},
      // Sent at once, the excess byte and its CR come in one read.
      {"overlong segment with its CR",
       [](ServedConnection& c) { c.send(segment_of(segment_reader::max_segment_bytes + 1)); },
       {},
       false,
       {too_long}},
      {"longest segment with its CR, then the end",
       [](ServedConnection& c) {
         c.send(segment_of(segment_reader::max_segment_bytes));
         c.client_.shutdown(tcp::socket::shutdown_send);
       },
       {std::string(segment_reader::max_segment_bytes, 'x')},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedConnection connection;
    auto peer = peer_text(connection.client_.local_endpoint());
    c.peer(connection);
    connection.run_until_done();
    EXPECT_EQ(*connection.service_.seen, c.handled);
    EXPECT_EQ(connection.log_.contains("client (" + peer + ") disconnected"), c.disconnected);
    EXPECT_EQ(connection.log_.starting_with("Handling client error: "), c.errors);
  }
}

// A thousand peers that each started a segment and never finished it held their connections and
// buffers for ever. A segment has a time from its first byte; a connection idle between segments
// has none.
TEST(ServeClient, AStartedSegmentHasATimeAndAnIdleConnectionNone) {
  ServedConnection c(ConnectionLimits{std::chrono::milliseconds(300)});
  const auto run_for = [&c](std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until && !c.done_) {
      c.io_.run_for(std::chrono::milliseconds(5));
    }
  };
  run_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(c.done_) << "an idle connection was ended";
  // A segment in pieces, each well within the time, and the time starting again after it.
  c.send("ab");
  run_for(std::chrono::milliseconds(100));
  c.send("c\r");
  EXPECT_EQ(c.receive(4), "abc\r");
  run_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(c.done_) << "the finished segment's time went on";
  const auto unfinished_before = metrics::global().segments_unfinished.value();
  c.send("[ZEF WD 5");
  c.run_until_done();
  EXPECT_EQ(*c.service_.seen, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(c.log_.starting_with("Handling client error: "),
            std::vector<std::string>{
                "Handling client error: segment without a carriage return for 300 ms"});
  EXPECT_EQ(metrics::global().segments_unfinished.value(), unfinished_before + 1);
}

using testing::TempDir;

// Runs serve_until_stopped on its own io_context with the settings file given.
struct StartUp {
  // With `log`, what it held when the run said it had started is kept in `log_when_started`.
  // `adjust` changes the run's events before it starts.
  explicit StartUp(std::optional<std::string> config_path, const testing::LogCapture* log = nullptr,
                   const std::function<void(RunEvents&)>& adjust = {})
      : config_file("TESSARUNE_CONFIG_FILE", config_path) {
    auto [sender, receiver] = stop_signal::make_stop_signal();
    stop = std::move(sender);
    auto on_started = [this, log] {
      ++started;
      if (log) log_when_started = log->messages();
    };
    RunEvents events;
    events.started = on_started;
    if (adjust) adjust(events);
    asio::co_spawn(io, serve_until_stopped(std::move(receiver), blocking, std::move(events)),
                   [this](std::exception_ptr e, RunResult result) {
                     EXPECT_FALSE(e);
                     end = result.end;
                     reason = std::move(result.reason);
                   });
  }
  ~StartUp() { blocking.join(); }
  // Drives the runtime until `done` holds or about ten seconds passed.
  template <class Pred>
  bool run_until(Pred done, int rounds = 2000) {
    for (int i = 0; i < rounds && !done(); ++i) io.run_for(std::chrono::milliseconds(5));
    return done();
  }
  bool run_until_logged(const testing::LogCapture& log, const std::string& line) {
    return run_until([&] { return log.contains(line); });
  }

  testing::ScopedEnv config_file;
  asio::io_context io;
  asio::thread_pool blocking{1};
  stop_signal::StopSender stop;
  std::optional<RunEnd> end;
  std::string reason;
  int started = 0;
  std::vector<std::string> log_when_started;
};

std::string settings_xml(const std::string& address, const std::string& zef_file,
                         const std::string& url = "http://127.0.0.1:9/api",
                         const std::string& extra = "") {
  return "<Settings><ServerAddress>" + address + "</ServerAddress><RestApiUrl>" + url +
         "</RestApiUrl><BearerToken>secret</BearerToken><ZefFile>" + zef_file + "</ZefFile>" +
         extra + "</Settings>";
}

// Valid settings on a free port, with `extra` inside the root.
std::string settings_with(const std::string& zef_file, const std::string& extra) {
  return settings_xml("127.0.0.1:0", zef_file, "http://127.0.0.1:9/api", extra);
}

const std::vector<std::string> all_steps = {
    "Step 1/7: Opening and reading configuration file (settings.xml)",
    "Step 2/7: Parsing configuration file (settings.xml) for settings",
    "Step 3/7: Setting up message handlers",
    "Step 4/7: Binding the server on 127.0.0.1:0",
    "Step 5/7: Running message handlers",
    "Step 6/7: Setting up zefdef.xml file watcher",
    "Step 7/7: Running zefdef.xml file watcher",
};

TEST(StartUp, StepsThenAcceptLoopThenStop) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  testing::LogCapture log;
  StartUp run(dir.write("settings.xml", settings_xml("127.0.0.1:0", zef)), &log);
  ASSERT_TRUE(run.run_until_logged(log, "starting accept loop"));
  // The start-up update runs without any change of the file.
  ASSERT_TRUE(run.run_until_logged(log, "Updating zefdefs"));
  auto app_lines = log.messages("tessarune::app");
  ASSERT_GE(app_lines.size(), all_steps.size());
  EXPECT_EQ(std::vector<std::string>(app_lines.begin(), app_lines.begin() + 7), all_steps);
  // Started once every step is done, and before the start-up update, whose mirror may hold the
  // runtime for long: the host must not wait for it.
  EXPECT_EQ(run.started, 1);
  EXPECT_NE(std::find(run.log_when_started.begin(), run.log_when_started.end(), all_steps[6]),
            run.log_when_started.end());
  EXPECT_EQ(std::find(run.log_when_started.begin(), run.log_when_started.end(), "Updating zefdefs"),
            run.log_when_started.end());

  // No back end here: the mirror waits to try again, and that wait must not hold the stop.
  ASSERT_TRUE(run.run_until_logged(log, "Trying the zefdefs update again in 30 s"));
  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  EXPECT_EQ(*run.end, RunEnd::Stopped);
  EXPECT_EQ(log.messages("tessarune").back(), "Server shutting down");
}

// ZefVX may connect as soon as the listener is bound: by then the stored groups must be in place.
TEST(StartUp, StoredGroupsAreLoadedBeforeTheListenerIsBound) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  auto state = dir.write("state.json", R"({"version": 1, "groups": [
    {"location_id": 12, "category_id": 4, "alarms": [
      {"location_id": 12, "category_id": 4, "alarm_kind": "Active", "message": "Zone 1",
       "category": {"location_id": 12, "id": 4, "name": "Inbraak", "group_delay": 30}}]}]})");
  testing::LogCapture log;
  StartUp run(
      dir.write("settings.xml", settings_with(zef, "<StateFile>" + state + "</StateFile>")));
  ASSERT_TRUE(run.run_until_logged(log, "starting accept loop"));
  const auto lines = log.messages();
  const auto loaded =
      std::find(lines.begin(), lines.end(), "Loaded 1 stored group alarms from " + state);
  const auto bound = std::find(lines.begin(), lines.end(), all_steps[3]);
  EXPECT_TRUE(loaded < bound && bound != lines.end());
  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
}

// ZefVX's side of the tests below: on a thread of its own, with a plain blocking socket, sends
// `bytes` once `go` is set, then sets `sent` when given, and reads `reply_bytes` back (or gives up
// after about ten seconds).
class ZefvxPeer {
 public:
  ZefvxPeer(int port, std::string bytes, std::size_t reply_bytes, const std::atomic<bool>& go,
            std::atomic<bool>* sent = nullptr)
      : thread_([this, port, bytes = std::move(bytes), reply_bytes, &go, sent] {
          testing::eventually([&go] { return go.load(); }, std::chrono::seconds(10));
          asio::io_context io;
          tcp::socket socket(io);
          asio::error_code ec;
          socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
          if (!ec) asio::write(socket, asio::buffer(bytes), ec);
          if (sent) *sent = true;
          if (!ec) socket.non_blocking(true);
          std::string got(reply_bytes, '\0');
          std::size_t n = 0;
          testing::eventually(
              [&] {
                if (ec || n == reply_bytes) return true;
                asio::error_code read_ec;
                n += socket.read_some(asio::buffer(got.data() + n, reply_bytes - n), read_ec);
                return n == reply_bytes || (read_ec && read_ec != asio::error::would_block);
              },
              std::chrono::seconds(10), std::chrono::milliseconds(5));
          got.resize(n);
          std::lock_guard lock(mutex_);
          replies_ = std::move(got);
          done_ = true;
        }) {}
  ~ZefvxPeer() { thread_.join(); }
  ZefvxPeer(const ZefvxPeer&) = delete;
  ZefvxPeer& operator=(const ZefvxPeer&) = delete;

  bool done() const { return done_; }
  std::string replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  mutable std::mutex mutex_;
  std::string replies_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A back end that holds no location and no category yet.
testing::Reply empty_list(const testing::RecordedRequest& r) {
  testing::Reply reply;
  reply.body = r.path == "/Locations" ? R"({"locations":[]})" : R"({"categories":[]})";
  return reply;
}

bool is_alarm_or_kick(const testing::RecordedRequest& r) {
  return r.path == "/Categories/Alarm" || r.path == "/Interface/Watchdog";
}

// The mirror's write requests made after request `from` and before the first request at `path`,
// or -1 when there is no such request.
int writes_between(const std::vector<testing::RecordedRequest>& requests, std::size_t from,
                   const std::string& path) {
  int between = 0;
  for (std::size_t i = from + 1; i < requests.size(); ++i) {
    if (requests[i].path == path) return between;
    if (requests[i].method != "GET" && !is_alarm_or_kick(requests[i])) ++between;
  }
  return -1;
}

// A ZefVX that gives up on a reply after a few seconds saw none at all while a start-up mirror of
// thousands of requests held the runtime thread. Alarms and kicks now go between two of its
// calls: each waits for the one in flight at most.
TEST(AlarmsFirst, AnAlarmAndAKickWaitForOneMirrorCallAtMost) {
  TempDir dir;
  std::string zef = "<ZefDefs>";
  for (int i = 1; i <= 150; ++i) zef += "<Location Code='" + std::to_string(i) + "' Name='L'/>";
  auto zef_path = dir.write("zefdef.xml", zef + "</ZefDefs>");
  constexpr std::size_t planned = 153;  // 150 locations, ZefVX's own and its two categories
  testing::RecordingServer back_end;
  std::atomic<std::size_t> writes{0};
  std::atomic<std::size_t> twentieth{0};  // the 20th write's place among all requests
  std::atomic<bool> go{false};
  std::atomic<bool> sent{false};
  std::atomic<std::size_t> seen{0};
  back_end.set_handler([&](const testing::RecordedRequest& r) {
    const auto place = seen++;
    if (r.method == "GET") return empty_list(r);
    testing::Reply reply;
    if (!is_alarm_or_kick(r)) {
      reply.status = 201;
      reply.delay = std::chrono::milliseconds(20);
      if (++writes == 20) {
        twentieth = place;
        go = true;
        // Held until the alarm and the kick are in tessarune's socket: both came during this call.
        testing::eventually([&] { return sent.load(); }, std::chrono::seconds(10));
      }
    }
    return reply;
  });
  const int port = testing::free_loopback_port();
  StartUp run(dir.write(
      "settings.xml", settings_xml("127.0.0.1:" + std::to_string(port), zef_path, back_end.url())));
  std::size_t progress_planned = 0;
  {
    ZefvxPeer zefvx(port, "[ZEF RCVALARM,12,3,T]\r[ZEF WD 5 \r", 6, go, &sent);
    ASSERT_TRUE(run.run_until([&] {
      if (go && progress_planned == 0) {
        progress_planned = health::global().report().mirror_requests_planned;
      }
      return zefvx.done();
    }));
    EXPECT_EQ(zefvx.replies(), "OK\rOK\r");
  }
  // The mirror under way is shown, and goes on to its end after the alarm.
  EXPECT_EQ(progress_planned, planned);
  ASSERT_TRUE(run.run_until([&] { return writes == planned; }));
  const auto requests = back_end.requests();
  // Both came during the 20th call: the mirror made no other call before them.
  EXPECT_EQ(writes_between(requests, twentieth, "/Categories/Alarm"), 0);
  EXPECT_EQ(writes_between(requests, twentieth, "/Interface/Watchdog"), 0);
  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  EXPECT_EQ(health::global().report().mirror_requests_planned, 0u);
}

// A Recover of thousands of stored alarms held every other connection until its last post, and a
// stop waited for it past the service manager's limit. The restore now lets others' messages go
// between its posts, a stop ends it within one post, and what it did not send stays stored: also
// when another alarm's change wrote the state file while the restore was under way.
TEST(AlarmsFirst, ARestoreLetsOthersThroughAndAStopEndsItWithTheRestStored) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml",
                       "<ZefDefs><Location Code='12' Name='Hal'>"
                       "<Alarm Code='4' Name='Lift' GroupDelay='30'/>"
                       "<Alarm Code='5' Name='Deur' GroupDelay='30'/></Location></ZefDefs>");
  constexpr int stored = 300;
  std::string alarms;
  for (int i = 0; i < stored; ++i) {
    alarms += std::string(i ? "," : "") +
              R"({"location_id": 12, "category_id": 4, "alarm_kind": "Active", "message": "Zone )" +
              std::to_string(i) +
              R"(", "category": {"location_id": 12, "id": 4, "name": "Lift", "group_delay": 30}})";
  }
  auto state = dir.write("state.json", R"({"version": 1, "groups": [{"location_id": 12, )"
                                       R"("category_id": 4, "alarms": [)" +
                                           alarms + "]}]}");
  testing::RecordingServer back_end;
  std::atomic<int> restored{0};
  std::atomic<bool> recover{false};
  std::atomic<bool> kick{false};
  std::atomic<bool> kick_sent{false};
  std::atomic<bool> other{false};  // an active alarm of another grouped category
  std::atomic<bool> other_sent{false};
  std::atomic<bool> stop{false};
  back_end.set_handler([&](const testing::RecordedRequest& r) {
    if (r.method == "GET") return empty_list(r);
    testing::Reply reply;
    if (r.path == "/Categories/Alarm" && r.body.find(R"("category_topic":"5")") != r.body.npos) {
      other_sent = true;  // stored, and so written to the state file, before it was sent
    } else if (r.path == "/Categories/Alarm") {
      reply.delay = std::chrono::milliseconds(10);
      const int n = ++restored;
      if (n == 20) {
        kick = true;
        // Held until the kick is in tessarune's socket: it came during this post.
        testing::eventually([&] { return kick_sent.load(); }, std::chrono::seconds(10));
      }
      if (n == 30) other = true;
      if (n >= 40 && other_sent) stop = true;
    } else if (r.method == "POST" && r.path == "/Categories" &&
               r.body.find("\"topic\":\"9\"") != std::string::npos) {
      recover = true;  // the start-up mirror's last request: the Recover comes after it
    }
    return reply;
  });
  const int port = testing::free_loopback_port();
  StartUp run(dir.write("settings.xml",
                        settings_xml("127.0.0.1:" + std::to_string(port), zef, back_end.url(),
                                     "<StateFile>" + state + "</StateFile>")));
  ZefvxPeer restoring(port, "[ZEF RCVALARM,12,4,R]\r", 0, recover);
  ZefvxPeer kicking(port, "[ZEF WD 5 \r", 3, kick, &kick_sent);
  ZefvxPeer raising(port, "[ZEF RCVALARM,12,5,T]\r", 3, other);
  ASSERT_TRUE(run.run_until([&] { return stop.load(); }));
  const int at_stop = restored;
  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  const int made = restored;
  // The post counted last may still have been on its way when the stop was raised, and the one
  // in flight then ends: nothing after that.
  EXPECT_LE(made, at_stop + 2) << "the restore went on after the stop";
  testing::eventually([&] { return kicking.done(); }, std::chrono::seconds(10));
  EXPECT_EQ(kicking.replies(), "OK\r");
  int restore_posts_before_kick = 0;
  for (const auto& r : back_end.requests()) {
    if (r.path == "/Interface/Watchdog") break;
    if (r.path == "/Categories/Alarm") ++restore_posts_before_kick;
  }
  // It came during the 20th post, and went right after it.
  EXPECT_EQ(restore_posts_before_kick, 20);
  // Restoring twice is harmless, never restoring is not: what was not sent is still in the file.
  // Read once the pool is idle: a write still on its way replaces the file under the reader.
  run.blocking.join();
  std::ifstream file(state);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto groups = service::parse_group_state(text);
  ASSERT_TRUE(groups) << groups.error();
  const service::GroupKey restored_key{12, 4};
  const service::GroupKey other_key{12, 5};
  EXPECT_GE((*groups)[restored_key].size(), static_cast<std::size_t>(stored - made));
  EXPECT_EQ((*groups)[other_key].size(), 1u);
}

TEST(StartUp, EditOfTheDefinitionsStartsAnUpdate) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  testing::LogCapture log;
  StartUp run(dir.write("settings.xml", settings_xml("127.0.0.1:0", zef)));
  ASSERT_TRUE(run.run_until([&] {
    return log.starting_with("Updating zefdefs error: ").size() == 1;  // no back end here
  }));
  dir.write("zefdef.xml", "<ZefDefs><Location Code='1' Name='Hal'/></ZefDefs>");
  ASSERT_TRUE(run.run_until([&] {
    return log.starting_with("new zefdefs: ").size() >= 2 &&
           log.starting_with("Updating zefdefs error: ").size() >= 2;
  }));
  EXPECT_NE(log.starting_with("new zefdefs: ").back().find("\"Hal\""), std::string::npos);
  // Other files in the directory start no update. The write above may still have notifications
  // on their way on a loaded machine: wait for a quiet 200 ms first.
  auto updates = log.messages().size();
  for (int i = 0; i < 50; ++i) {
    run.run_until([] { return false; }, 40);
    if (log.messages().size() == updates) break;
    updates = log.messages().size();
  }
  dir.write("other.xml", "x");
  run.run_until([] { return false; }, 40);
  EXPECT_EQ(log.messages().size(), updates);
  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
}

TEST(StartUp, DestroyingTheSenderStops) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  testing::LogCapture log;
  StartUp run(dir.write("settings.xml", settings_xml("127.0.0.1:0", zef)));
  ASSERT_TRUE(run.run_until_logged(log, "starting accept loop"));
  run.stop = stop_signal::StopSender();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  EXPECT_EQ(*run.end, RunEnd::Stopped);
}

// A restart meets its port still held (the last run's connections in TIME_WAIT on Windows, or a
// LAN address not yet up at boot): the start tries again, shows progress, and binds once it is
// free; a stop meanwhile ends the wait at once.
TEST(StartUp, APortInUseIsTriedAgainUntilFreeOrStopped) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  for (const bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stopped while waiting" : "freed while waiting");
    asio::io_context holder_io;
    std::optional<tcp::acceptor> holder;
    holder.emplace(holder_io, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    auto busy = "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
    testing::LogCapture log;
    int progress = 0;
    StartUp run(dir.write("busy.xml", settings_xml(busy, zef)), &log, [&](RunEvents& events) {
      events.bind_patience = std::chrono::minutes(10);
      events.still_starting = [&progress] { ++progress; };
    });
    ASSERT_TRUE(run.run_until([&] { return progress >= 3; }));
    EXPECT_TRUE(log.contains("Binding the server on " + busy + ": " +
                             testing::failure_text(testing::Failure::AddressInUse) +
                             "; trying again for up to 600 s"));
    EXPECT_EQ(run.started, 0);
    if (stop_while_waiting) {
      run.stop.raise();
      ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
      EXPECT_EQ(*run.end, RunEnd::Stopped);
      EXPECT_EQ(log.messages("tessarune").back(), "Server shutting down");
      continue;
    }
    holder.reset();
    ASSERT_TRUE(run.run_until([&] { return run.started == 1; }));
    run.stop.raise();
    ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  }
}

// What a connection's peer sees once the connection was closed by the service.
asio::error_code end_seen_by_peer(tcp::socket& client) {
  char byte;
  asio::error_code seen = asio::error::timed_out;
  client.async_read_some(asio::buffer(&byte, 1),
                         [&seen](asio::error_code ec, std::size_t) { seen = ec; });
  auto& io = static_cast<asio::io_context&>(client.get_executor().context());
  io.run_for(std::chrono::seconds(5));
  io.restart();
  return seen;
}

// A connection the service closes first would hold its port in TIME_WAIT for minutes, and
// Windows then refuses the next start's exclusive bind: there it is reset instead, both for the
// clients open at a stop and for a refused sender. Linux binds past TIME_WAIT and closes as
// usual.
TEST(StartUp, ConnectionsClosedByTheServiceLeaveNoTimeWaitOnWindows) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  const asio::error_code expected = testing::on_windows()
                                        ? asio::error_code(asio::error::connection_reset)
                                        : asio::error_code(asio::error::eof);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a refused sender" : "a client open at the stop");
    const int port = testing::free_loopback_port();
    testing::LogCapture log;
    std::optional<StartUp> run;
    run.emplace(dir.write(
        "open.xml", settings_xml("127.0.0.1:" + std::to_string(port), zef, "http://127.0.0.1:9/api",
                                 refused ? "<AllowedSenders>192.0.2.0/24</AllowedSenders>" : "")));
    ASSERT_TRUE(run->run_until([&] { return run->started == 1; }));
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    ASSERT_TRUE(run->run_until_logged(
        log, refused ? "Refused client (127.0.0.1): not an allowed sender"
                     : "New client (127.0.0.1:" + std::to_string(client.local_endpoint().port()) +
                           ") connected"));
    if (!refused) {
      run->stop.raise();
      ASSERT_TRUE(run->run_until([&] { return run->end.has_value(); }));
      // The runtime's end closes the connections' sockets, as the host's does.
      run.reset();
    }
    const auto seen = end_seen_by_peer(client);
    // Wine's close does not always honour the linger (its own socket layer closes gracefully at
    // times): the option itself is checked by WindowsSockets.AConnectionClosedAtAStopLingersNot.
    if (testing::under_wine() && seen == asio::error::eof) continue;
    EXPECT_EQ(seen, expected);
  }
}

// What the watcher says of a path that names nothing, as the run reports it.
std::string missing_watch_text(const std::string& path) {
  asio::io_context io;
  auto watcher = watcher::FileWatcher::create([](watcher::WatchResult) {});
  return watcher ? (*watcher)->watch(path).error() : watcher.error();
}

TEST(StartUp, FailuresEndTheRunWithTheirLines) {
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  // Holds a port so that binding it again fails.
  asio::io_context holder_io;
  tcp::acceptor holder(holder_io, {asio::ip::address_v4::loopback(), 0});
  auto busy = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  testing::Fifo fifo(dir.path() / "settings.fifo");

  struct Case {
    const char* name;
    std::optional<std::string> config_path;
    std::vector<std::string> expected;  // the app and shutdown lines, in order
  };
  const Case cases[] = {
      {"settings variable unset",
       std::nullopt,
       {all_steps[0],
        "Failed to open config file: environment variable TESSARUNE_CONFIG_FILE is not set",
        "Server shutting down"}},
      {"settings file missing",
       (dir.path() / "missing.xml").string(),
       {all_steps[0],
        "Failed to open config file: " + testing::failure_text(testing::Failure::FileMissing),
        "Server shutting down"}},
      {"settings file not UTF-8",
       dir.write("latin1.xml", "<S ServerAddress='\xE9'/>"),
       {all_steps[0], "Failed to open config file: stream did not contain valid UTF-8",
        "Server shutting down"}},
      // Not a regular file: a failure to open, not an empty text to parse, and a FIFO without a
      // writer must not hold the read.
      {"settings path names a directory",
       dir.path().string(),
       {all_steps[0], "Failed to open config file: Is a directory", "Server shutting down"}},
      {"settings path names a FIFO",
       fifo.path(),
       {all_steps[0], "Failed to open config file: not a regular file", "Server shutting down"}},
      {"settings path names a device",
       testing::device_path(),
       {all_steps[0], "Failed to open config file: not a regular file", "Server shutting down"}},
      {"settings without ServerAddress",
       dir.write("noaddr.xml", "<S RestApiUrl='u' BearerToken='t' ZefFile='z'/>"),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: custom: missing field `ServerAddress`",
        "Server shutting down"}},
      {"port in use",
       dir.write("busy.xml", settings_xml(busy, zef)),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on " + busy,
        "Failed to bind the server on " + busy + ": " +
            testing::failure_text(testing::Failure::AddressInUse),
        "Server shutting down"}},
      {"definitions file missing",
       dir.write("nozef.xml", settings_xml("127.0.0.1:0", (dir.path() / "gone.xml").string())),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on 127.0.0.1:0",
        all_steps[4], all_steps[5], all_steps[6], "starting accept loop",
        "Failed to watch zefdef.xml: " + missing_watch_text((dir.path() / "gone.xml").string()),
        "Server shutting down"}},
      {"CA file that holds no certificate",
       dir.write("noca.xml", settings_with(zef, "<TrustedCaFile>" + dir.write("ca.pem", "\n") +
                                                    "</TrustedCaFile>")),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: TrustedCaFile `" + dir.file("ca.pem") +
            "`: holds no certificate",
        "Server shutting down"}},
      {"proxy that is no http URL",
       dir.write("noproxy.xml",
                 settings_with(zef, "<ProxyUrl>relay:pw-SECRET@10.0.0.5:3128</ProxyUrl>")),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: ProxyUrl: no http:// scheme (expected "
        "http://[user:password@]host:port)",
        "Server shutting down"}},
      {"state file named empty",
       dir.write("nostate.xml", settings_with(zef, "<StateFile/>")),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: StateFile is set but empty",
        "Server shutting down"}},
      // What the settings say before a later fault is logged up to it, and of several faults
      // only the first the run meets is.
      {"notes before a faulty StatusAddress",
       dir.write(
           "notes.xml",
           settings_with(zef, "<TrustedCaFile>" + dir.write("root.pem", testing::company_root_pem) +
                                  "</TrustedCaFile><SkipRevocationCheck>true"
                                  "</SkipRevocationCheck><ProxyUrl>http://10.0.0.5:3128"
                                  "</ProxyUrl><StatusAddress>9469</StatusAddress>")),
       {all_steps[0], all_steps[1], "Certificate revocation is not checked (SkipRevocationCheck)",
        "Trusting the certificates of " + dir.file("root.pem") + " besides the built-in roots",
        "Back-end calls go through the proxy http://10.0.0.5:3128",
        "Failed to construct config from config file: StatusAddress: invalid address `9469`: "
        "invalid socket address",
        "Server shutting down"}},
      {"several faults",
       dir.write("faults.xml", settings_with(zef,
                                             "<StatusAddress>9469</StatusAddress><StateFile/>"
                                             "<SkipRevocationCheck>maybe</SkipRevocationCheck>")),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: SkipRevocationCheck: expected true or "
        "false, found `maybe`",
        "Server shutting down"}},
      {"address without a port",
       dir.write("noport.xml", settings_xml("127.0.0.1", zef)),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on 127.0.0.1",
        "Failed to bind the server on 127.0.0.1: invalid socket address", "Server shutting down"}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // POSIX file modes; Windows keeps rights in access lists, and a file's owner may always
  // change them. Root reads the file whatever its mode says.
  if (!testing::on_windows() && !testing::runs_as_root()) {
    auto locked = dir.write("locked.xml", settings_xml("127.0.0.1:0", zef));
    fs::permissions(locked, fs::perms::none);
    all.push_back(
        {"settings file not readable",
         locked,
         {all_steps[0], "Failed to open config file: Permission denied", "Server shutting down"}});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // The port in use is tried again, then fails once its patience is out: a short patience, still
    // a few tries (the default waits 2 s).
    StartUp run(c.config_path, nullptr,
                [](RunEvents& events) { events.bind_patience = std::chrono::milliseconds(600); });
    ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
    EXPECT_EQ(*run.end, RunEnd::Failed);
    EXPECT_EQ(run.started, 0);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
      if (r.target == "tessarune::app" || r.target == "tessarune") lines.push_back(r.message);
    }
    EXPECT_EQ(lines, c.expected);
    // The host hands the reason on (to the event log): the error line's own text.
    ASSERT_GE(c.expected.size(), 2u);
    EXPECT_EQ(run.reason, c.expected[c.expected.size() - 2]);
    for (const auto& r : log.records()) EXPECT_EQ(r.message.find("SECRET"), std::string::npos);
  }
}

// The proxy's password and the token reach the proxy and the back end, and no log line.
TEST(StartUp, ProxyCredentialsAndTokenNeverReachTheLog) {
  if (testing::on_windows()) GTEST_SKIP() << "the proxy is tinyproxy, a Linux program";
  TempDir dir;
  auto zef = dir.write("zefdef.xml", "<ZefDefs><Location Code='1' Name='Hal'/></ZefDefs>");
  testing::RecordingServer back_end;
  back_end.answer_locations(R"({"locations":[]})");
  back_end.answer_categories(R"({"categories":[]})");
  testing::Tinyproxy proxy(testing::Tinyproxy::Credentials{"site", "pr0xy-SECRET"});
  ASSERT_TRUE(proxy.ready()) << proxy.log();

  for (std::string password : {"pr0xy-SECRET", "wr0ng-SECRET"}) {
    SCOPED_TRACE(password);
    const bool accepted = password == "pr0xy-SECRET";
    testing::LogCapture log;
    const auto proxy_url = "http://site:" + password + "@127.0.0.1:" + std::to_string(proxy.port());
    StartUp run(dir.write("settings.xml", settings_xml("127.0.0.1:0", zef, back_end.url(),
                                                       "<ProxyUrl>" + proxy_url + "</ProxyUrl>")));
    ASSERT_TRUE(run.run_until([&] {
      return !log.starting_with("Updating zefdefs error: ").empty() ||
             log.contains("Rest API post success");
    })) << proxy.log();
    run.stop.raise();
    ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));

    EXPECT_TRUE(log.contains("Back-end calls go through the proxy " + proxy.url()));
    EXPECT_EQ(log.contains("Rest API post success"), accepted);
    EXPECT_EQ(log.starting_with("Updating zefdefs error: ").empty(), accepted);
    for (const auto& r : log.records()) {
      EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;  // the token
    }
  }
  EXPECT_FALSE(back_end.requests().empty());
}

// The definitions loop on a private runtime, with short waits, against a recording back end.
class DefinitionsLoop : public ::testing::Test {
 protected:
  static constexpr DefinitionsRetry short_waits{
      std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(50),
      std::chrono::milliseconds(100)};

  void SetUp() override {
    back_end_.answer_locations(R"({"locations":[]})");
    back_end_.answer_categories(R"({"categories":[]})");
    fs::create_directory(folder_);
    write_zef("<ZefDefs/>");
  }
  // A load under way ends, and hands its result to `io_`, while `io_` is still there.
  void TearDown() override { pool_.join(); }

  void write_zef(const std::string& text) const {
    std::ofstream(zef_, std::ios::binary | std::ios::trunc) << text;
  }

  void start() {
    asio::co_spawn(
        io_, watch_definitions(zef_, definitions_, client_, pool_.get_executor(), short_waits),
        [this](std::exception_ptr e, tl::expected<void, std::string>) {
          EXPECT_FALSE(e);
          ended_ = true;
        });
  }

  // Drives the loop until `done` holds or about ten seconds passed.
  template <class Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < 2000 && !done(); ++i) io_.run_for(std::chrono::milliseconds(5));
    return done();
  }
  void run_for(std::chrono::milliseconds time) { io_.run_for(time); }

  std::size_t count(const std::string& line) const {
    auto lines = log_.messages("tessarune::app");
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> errors() const { return log_.starting_with("Updating zefdefs error: "); }

  static std::uint64_t updates(metrics::UpdateResult result) {
    return metrics::global().definitions_updates(result).value();
  }

  void reply_to_posts(int status) {
    testing::Reply reply;
    reply.status = status;
    back_end_.set_reply("POST", "/Locations", reply);
    back_end_.set_reply("POST", "/Categories", reply);
  }

  testing::LogCapture log_;
  TempDir dir_;
  fs::path folder_ = dir_.path() / "defs";
  std::string zef_ = (folder_ / "zefdef.xml").string();
  testing::RecordingServer back_end_;
  asio::thread_pool pool_{1};
  std::shared_ptr<restapi::RestClient> client_ =
      std::make_shared<restapi::RestClient>(back_end_.url(), "token");
  service::SharedDefinitions definitions_ = service::make_shared_definitions();
  bool ended_ = false;
  asio::io_context io_;  // last: its tasks, the watcher among them, go first
};

TEST_F(DefinitionsLoop, AFailedMirrorIsSaidAndTriedAgainUntilTheBackEndTakesIt) {
  write_zef("<ZefDefs><Location Code='1' Name='Hal'/></ZefDefs>");
  reply_to_posts(500);
  const auto ok_before = updates(metrics::UpdateResult::Ok);
  const auto errors_before = updates(metrics::UpdateResult::Error);
  start();
  ASSERT_TRUE(run_until([&] { return errors().size() >= 3; }));

  // Location 1 and the built-in 9999 with its two alarms: four requests, all refused.
  const auto failed = "4 of 4 back-end requests failed, the first: " + back_end_.url() +
                      "/Locations: status code 500";
  const std::vector<std::string> first_three{
      "Updating zefdefs error: " + failed + "; trying again in 100 ms",
      "Updating zefdefs error: " + failed + "; trying again in 200 ms",
      "Updating zefdefs error: " + failed + "; trying again in 200 ms"};
  const auto said = errors();
  EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + 3), first_three);
  EXPECT_EQ(count("Updating zefdefs"), 1u);
  EXPECT_GE(count("Retrying the zefdefs update"), 2u);
  EXPECT_EQ(updates(metrics::UpdateResult::Ok), ok_before);
  EXPECT_GE(updates(metrics::UpdateResult::Error) - errors_before, 3u);
  auto report = health::global().report();
  EXPECT_EQ(report.definitions, health::DefinitionsState::Failed);
  EXPECT_EQ(report.definitions_error, failed);

  reply_to_posts(201);
  ASSERT_TRUE(run_until([&] { return updates(metrics::UpdateResult::Ok) == ok_before + 1; }));
  EXPECT_EQ(health::global().report().definitions, health::DefinitionsState::Ok);
  const auto requests = back_end_.requests();
  EXPECT_EQ(requests.back().method + " " + requests.back().path, "POST /Categories");
  // Once it succeeded, nothing is tried again.
  const auto retries = count("Retrying the zefdefs update");
  const auto sent = requests.size();
  run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count("Retrying the zefdefs update"), retries);
  EXPECT_EQ(back_end_.requests().size(), sent);
  EXPECT_FALSE(ended_);
}

// The existing error lines stay as they were; whether and when the update is tried again comes
// in its own line, and a file that does not load waits for its next change.
TEST_F(DefinitionsLoop, EachFailureSaysWhetherItIsTriedAgain) {
  struct Case {
    const char* name;
    std::string zef;
    int locations_status;
    std::vector<std::string> lines;  // the loop's first lines
    bool retried;
  };
  const Case cases[] = {
      {"a list cannot be fetched",
       "<ZefDefs/>",
       503,
       {"Updating zefdefs",
        "Updating zefdefs error: Failed to get locations: " + back_end_.url() +
            "/Locations: status code 503",
        "Trying the zefdefs update again in 100 ms", "Retrying the zefdefs update"},
       true},
      {"the back end refuses the list for good",
       "<ZefDefs/>",
       400,
       {"Updating zefdefs", "Updating zefdefs error: Failed to get locations: " + back_end_.url() +
                                "/Locations: status code 400"},
       false},
      {"the file is invalid",
       "<ZefDefs><Location Code='x' Name='a'/></ZefDefs>",
       200,
       {"Updating zefdefs",
        "Updating zefdefs error: Invalid XML detected: invalid value \"x\" for field `Code`, "
        "expected an unsigned 32-bit integer at line 1 column 39"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    write_zef(c.zef);
    testing::Reply locations;
    locations.status = c.locations_status;
    locations.body = R"({"locations":[]})";
    back_end_.set_reply("GET", "/Locations", locations);
    asio::io_context io;
    // Gone before `io`: a load it never started holds a task of `io`.
    asio::thread_pool pool(1);
    asio::co_spawn(io,
                   watch_definitions(zef_, definitions_, client_, pool.get_executor(), short_waits),
                   asio::detached);
    for (int i = 0; i < 2000 && log_.messages("tessarune::app").size() < c.lines.size(); ++i) {
      io.run_for(std::chrono::milliseconds(5));
    }
    io.run_for(std::chrono::milliseconds(400));
    auto lines = log_.messages("tessarune::app");
    ASSERT_GE(lines.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.lines.size()), c.lines);
    if (!c.retried) {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST_F(DefinitionsLoop, AChangeIsTheNextAttemptAndStartsTheWaitsAgain) {
  write_zef("<ZefDefs><Location Code='1' Name='Hal'/></ZefDefs>");
  reply_to_posts(500);
  start();
  ASSERT_TRUE(run_until([&] { return errors().size() >= 3; }));
  EXPECT_TRUE(errors().back().ends_with("trying again in 200 ms")) << errors().back();

  write_zef("<ZefDefs><Location Code='1' Name='Hall'/></ZefDefs>");
  // The change's own update fails and waits the first time again.
  std::optional<std::string> after_change;
  ASSERT_TRUE(run_until([&] {
    auto lines = log_.messages("tessarune::app");
    auto change = std::find(lines.begin() + 1, lines.end(), "Updating zefdefs");
    auto failure = std::find_if(change, lines.end(), [](const std::string& line) {
      return line.starts_with("Updating zefdefs error: ");
    });
    if (failure != lines.end()) after_change = *failure;
    return after_change.has_value();
  }));
  EXPECT_TRUE(after_change->ends_with("trying again in 100 ms")) << *after_change;
}

// Keeps the watcher's thread blocked on a full channel while other files of the folder change
// past the system's queue limit, so that the system drops notifications. False when the limit
// is too high to reach in a test.
bool overflow_notifications(const std::string& zef) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 1'000'000) return false;
  // More than the channel holds: the watcher's thread then waits in its handler.
  for (int i = 0; i < 20; ++i) std::ofstream(zef, std::ios::app) << ' ';
  testing::flood_notifications(fs::path(zef).parent_path(), limit);
  return true;
}

TEST_F(DefinitionsLoop, LostNotificationsAreSaidOnceAMinuteAndCountAsAChange) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "inotify's queue limit (/proc/sys/fs/inotify/max_queued_events), which a "
                    "flood of changes overruns";
  }
  start();
  ASSERT_TRUE(run_until([&] { return count("Updating zefdefs") == 1 && errors().empty(); }));
  const std::string lost =
      "Watching zefdef.xml error: too many notifications at once: the system dropped some; "
      "updating in case the file changed";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto ok_before = updates(metrics::UpdateResult::Ok);
    if (!overflow_notifications(zef_)) GTEST_SKIP() << "queue limit too high";
    if (round == 0) {
      ASSERT_TRUE(run_until([&] { return count(lost) == 1; }));
      // The update that follows the line.
      auto lines = log_.messages("tessarune::app");
      auto at = std::find(lines.begin(), lines.end(), lost);
      ASSERT_NE(at + 1, lines.end()) << "no update after the lost notifications";
      EXPECT_EQ(*(at + 1), "Updating zefdefs");
    } else {
      // The same error within the minute: not said again, but the update still runs.
      ASSERT_TRUE(run_until([&] { return updates(metrics::UpdateResult::Ok) > ok_before + 10; }));
      run_for(std::chrono::milliseconds(300));
      EXPECT_EQ(count(lost), 1u);
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(DefinitionsLoop, ARemovedFolderIsWatchedAgainOnceItIsBack) {
  if (testing::under_wine()) {
    GTEST_SKIP() << "Wine's ReadDirectoryChangesW never completes when the watched folder goes "
                    "(Windows fails the read): needs a real Windows";
  }
  start();
  ASSERT_TRUE(run_until([&] { return count("Updating zefdefs") == 1; }));
  ASSERT_TRUE(health::global().report().definitions_watched);

  fs::remove_all(folder_);
  const std::string stopped =
      "stopped watching '" + folder_.string() + "': the directory was removed";
  ASSERT_TRUE(run_until([&] {
    return count("Watching zefdef.xml error: " + stopped + "; watching it again in 50 ms") == 1;
  }));
  // While the folder is gone: not watched, and the failed attempts said once.
  run_for(std::chrono::milliseconds(400));
  auto report = health::global().report();
  EXPECT_FALSE(report.definitions_watched);
  EXPECT_EQ(report.definitions, health::DefinitionsState::Failed);
  EXPECT_EQ(report.definitions_error, "not watched: " + stopped);
  EXPECT_EQ(log_.starting_with("Failed to watch zefdef.xml again: "),
            std::vector<std::string>{"Failed to watch zefdef.xml again: cannot watch '" + zef_ +
                                     "': No such file or directory; trying again in 100 ms"});

  // The folder comes back before its file: watched again, and the update that follows finds no
  // file; its creation is then seen like any change.
  const auto updates_before = count("Updating zefdefs");
  fs::create_directory(folder_);
  ASSERT_TRUE(run_until([&] { return count("Watching zefdef.xml again") == 1; }));
  ASSERT_TRUE(run_until([&] { return count("Updating zefdefs") == updates_before + 1; }));
  EXPECT_TRUE(health::global().report().definitions_watched);
  const auto ok_before = updates(metrics::UpdateResult::Ok);
  write_zef("<ZefDefs/>");
  ASSERT_TRUE(run_until([&] { return updates(metrics::UpdateResult::Ok) > ok_before; }));
  EXPECT_EQ(health::global().report().definitions, health::DefinitionsState::Ok);
  EXPECT_FALSE(ended_);
}

TEST(DefinitionsHandler, LogsWhatCannotBeDelivered) {
  testing::LogCapture cap;
  asio::io_context io;
  watcher::EventChannel<watcher::WatchResult> channel(io.get_executor(), 10);
  auto handler = app::definitions_handler(channel);
  handler(watcher::ChangeEvent{watcher::ChangeKind::Modify, {"/x/zefdef.xml"}});
  EXPECT_TRUE(cap.messages().empty());
  channel.close();
  handler(watcher::ChangeEvent{watcher::ChangeKind::Modify, {"/x/zefdef.xml"}});
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tessarune::app");
  EXPECT_EQ(records[0].level, spdlog::level::err);
  EXPECT_EQ(records[0].message, "ZefDefs updated, but failed to notify handler: channel closed");
}

}  // namespace
}  // namespace tessarune::app
