#include "app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "watcher.hpp"

namespace tessarune::app {
namespace {

using asio::ip::tcp;
namespace fs = std::filesystem;

std::vector<std::string> feed(SegmentReader& reader, std::string_view bytes) {
  std::vector<std::string> segments;
  while (!bytes.empty()) {
    auto [data, size] = reader.prepare();
    auto n = std::min(size, bytes.size());
    std::memcpy(data, bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
    while (auto segment = reader.next_segment()) segments.emplace_back(*segment);
  }
  return segments;
}

TEST(SegmentReader, CutsAtCarriageReturns) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> segments;
    std::string pending;
  };
  const Case cases[] = {
      {"two messages in one read", {"a\rb\r"}, {"a", "b"}, ""},
      {"one message over several reads", {"[ZEF ", "WD 5 ", "\r"}, {"[ZEF WD 5 "}, ""},
      {"tail kept for the next read", {"a\rb", "c\r"}, {"a", "bc"}, ""},
      {"CRLF peer: later segments start with LF", {"a\r\nb\r\n"}, {"a", "\nb"}, "\n"},
      {"empty segments", {"\r\r"}, {"", ""}, ""},
      {"no CR yet", {"abc"}, {}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentReader reader;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      auto part = feed(reader, chunk);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(reader.pending(), c.pending);
  }
}

TEST(SegmentReader, SegmentsLongerThanTheBufferSurviveCompaction) {
  SegmentReader reader;
  std::string big(20000, 'x');
  auto got = feed(reader, "first\r" + big + "\rlast");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], big);
  EXPECT_FALSE(reader.too_long());
  EXPECT_EQ(reader.take_final(), std::optional<std::string_view>("last"));
  EXPECT_EQ(reader.take_final(), std::nullopt);
}

TEST(SegmentReader, LimitIsOnBytesWithoutACarriageReturn) {
  SegmentReader exact;
  feed(exact, std::string(max_segment_bytes, 'x'));
  EXPECT_FALSE(exact.too_long());
  EXPECT_EQ(feed(exact, "\r").size(), 1u);

  SegmentReader over;
  feed(over, std::string(max_segment_bytes + 1, 'x'));
  EXPECT_TRUE(over.too_long());
}

TEST(SegmentReader, NoBufferUntilFirstRead) {
  SegmentReader reader;
  EXPECT_FALSE(reader.allocated());
  EXPECT_EQ(reader.next_segment(), std::nullopt);
  EXPECT_EQ(reader.pending(), "");
}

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
class ServeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
      ASSERT_FALSE(ec);
      auto peer = socket.remote_endpoint();
      asio::co_spawn(io_, serve_client(std::move(socket), peer, service_),
                     [this](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       done_ = true;
                     });
    });
    client_.connect(acceptor_.local_endpoint());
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
  bool done_ = false;
};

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
  send(std::string(max_segment_bytes + 1, 'x'));
  EXPECT_EQ(receive(3), "ok\r");
  run_until_done();
  EXPECT_EQ(log_.starting_with("Handling client error: "),
            (std::vector<std::string>{
                "Handling client error: segment longer than 65536 bytes without a carriage "
                "return"}));
}

using testing::TempDir;

// Runs serve_until_stopped on its own io_context with the settings file given.
struct StartUp {
  explicit StartUp(std::optional<std::string> config_path) {
    if (config_path) {
      ::setenv("TESSARUNE_CONFIG_FILE", config_path->c_str(), 1);
    } else {
      ::unsetenv("TESSARUNE_CONFIG_FILE");
    }
    auto [sender, receiver] = stop_signal::make_stop_signal();
    stop = std::move(sender);
    asio::co_spawn(io, serve_until_stopped(std::move(receiver), blocking),
                   [this](std::exception_ptr e, RunEnd result) {
                     EXPECT_FALSE(e);
                     end = result;
                   });
  }
  ~StartUp() {
    blocking.join();
    ::unsetenv("TESSARUNE_CONFIG_FILE");
  }
  // Drives the runtime until `done` holds or about ten seconds passed.
  template <class Pred>
  bool run_until(Pred done, int rounds = 2000) {
    for (int i = 0; i < rounds && !done(); ++i) io.run_for(std::chrono::milliseconds(5));
    return done();
  }
  bool run_until_logged(const testing::LogCapture& log, const std::string& line) {
    return run_until([&] { return log.contains(line); });
  }

  asio::io_context io;
  asio::thread_pool blocking{1};
  stop_signal::StopSender stop;
  std::optional<RunEnd> end;
};

std::string settings_xml(const std::string& address, const std::string& zef_file) {
  return "<Settings><ServerAddress>" + address +
         "</ServerAddress><RestApiUrl>http://127.0.0.1:9/api</RestApiUrl>"
         "<BearerToken>secret</BearerToken><ZefFile>" +
         zef_file + "</ZefFile></Settings>";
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
  StartUp run(dir.write("settings.xml", settings_xml("127.0.0.1:0", zef)));
  ASSERT_TRUE(run.run_until_logged(log, "starting accept loop"));
  // The start-up update runs without any change of the file.
  ASSERT_TRUE(run.run_until_logged(log, "Updating zefdefs"));
  auto app_lines = log.messages("tessarune::app");
  ASSERT_GE(app_lines.size(), all_steps.size());
  EXPECT_EQ(std::vector<std::string>(app_lines.begin(), app_lines.begin() + 7), all_steps);

  run.stop.raise();
  ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
  EXPECT_EQ(*run.end, RunEnd::Stopped);
  EXPECT_EQ(log.messages("tessarune").back(), "Server shutting down");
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
       {all_steps[0], "Failed to open config file: No such file or directory",
        "Server shutting down"}},
      {"settings file not UTF-8",
       dir.write("latin1.xml", "<S ServerAddress='\xE9'/>"),
       {all_steps[0], "Failed to open config file: stream did not contain valid UTF-8",
        "Server shutting down"}},
      {"settings without ServerAddress",
       dir.write("noaddr.xml", "<S RestApiUrl='u' BearerToken='t' ZefFile='z'/>"),
       {all_steps[0], all_steps[1],
        "Failed to construct config from config file: custom: missing field `ServerAddress`",
        "Server shutting down"}},
      {"port in use",
       dir.write("busy.xml", settings_xml(busy, zef)),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on " + busy,
        "Failed to bind the server on " + busy + ": Address already in use",
        "Server shutting down"}},
      {"definitions file missing",
       dir.write("nozef.xml", settings_xml("127.0.0.1:0", (dir.path() / "gone.xml").string())),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on 127.0.0.1:0",
        all_steps[4], all_steps[5], all_steps[6], "starting accept loop",
        "Failed to watch zefdef.xml: " + missing_watch_text((dir.path() / "gone.xml").string()),
        "Server shutting down"}},
      {"address without a port",
       dir.write("noport.xml", settings_xml("127.0.0.1", zef)),
       {all_steps[0], all_steps[1], all_steps[2], "Step 4/7: Binding the server on 127.0.0.1",
        "Failed to bind the server on 127.0.0.1: invalid socket address", "Server shutting down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    StartUp run(c.config_path);
    ASSERT_TRUE(run.run_until([&] { return run.end.has_value(); }));
    EXPECT_EQ(*run.end, RunEnd::Failed);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
      if (r.target == "tessarune::app" || r.target == "tessarune") lines.push_back(r.message);
    }
    EXPECT_EQ(lines, c.expected);
  }
}

}  // namespace
}  // namespace tessarune::app
