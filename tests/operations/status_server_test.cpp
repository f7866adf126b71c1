/*
 * Runs a real status server on loopback ports picked by the system and checks its answers, limits
 * and shutdown over sockets. Tests change the health and metrics objects directly and read the
 * effect through HTTP, using httplib for well-formed requests and raw clients for broken, slow or
 * pipelined ones. The raw clients share one io_context, and the tests drive it themselves, so a
 * closed connection is noticed when that context runs. Server and clients must go before the
 * objects they refer to, which the declaration order of the fixture ensures.
 */
#include "operations/status_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/exposition.hpp"
#include "support/status_client.hpp"

namespace tessarune::status_server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GoogleTest builds a new fixture for each test, so health states and counters start fresh.
// Members are destroyed in reverse order: the client first, then the server, then the metrics and
// health it reads.
class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which port() then reports, so parallel runs do not
    // collide. A fatal failure in SetUp keeps the test body from running with a null server.
    auto started = StatusServer::start("127.0.0.1:0", health_, metrics_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    client_.emplace("127.0.0.1", server_->port());
    client_->set_read_timeout(std::chrono::seconds(10));
  }

  // The answer to one GET: status and body (status 0 when no answer came).
  std::pair<int, std::string> get(const std::string& path) {
    auto response = client_->Get(path);
    if (!response) return {0, ""};
    return {response->status, response->body};
  }

  // Before the server: the clients' sockets must go before their io_context.
  asio::io_context io_;
  health::Health health_;
  metrics::Metrics metrics_;
  std::unique_ptr<StatusServer> server_;
  // Optional because the port to connect to is known only once SetUp has started the server.
  std::optional<httplib::Client> client_;
};

// The phases share one health_ and build on each other, so their order matters: recovery needs the
// failure before it, and `stopping` still shows the back end as `ok`.
TEST_F(StatusServerTest, ReadinessFollowsTheServiceThroughItsLife) {
  struct Phase {
    const char* name;
    std::function<void(health::Health&)> change;
    // Liveness stays at 200 through a failing back end and drops only on stopping, while readiness
    // follows both.
    int live;
    int ready;
    const char* status;
    const char* backend;
  };
  // Three failures in a row are enough to turn the back end's state to `failing` and readiness to
  // 503.
  const auto fail_backend = [](health::Health& h) {
    for (int i = 0; i < 3; ++i) {
      h.backend_failed("http://127.0.0.1:1/api/Categories/Alarm: Connection Failed");
    }
  };
  const Phase phases[] = {
      {"starting", [](health::Health&) {}, 200, 503, "starting", "idle"},
      {"ready", [](health::Health& h) { h.listener_bound(); }, 200, 200, "ready", "idle"},
      {"back end failing", fail_backend, 200, 503, "backend failing", "failing"},
      {"back end recovered", [](health::Health& h) { h.backend_succeeded(); }, 200, 200, "ready",
       "ok"},
      {"stopping", [](health::Health& h) { h.stopping(); }, 503, 503, "stopping", "ok"},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.change(health_);
    EXPECT_EQ(get("/health/live").first, phase.live);
    auto [status, body] = get("/health/ready");
    EXPECT_EQ(status, phase.ready);
    // With `false` as the third argument a syntax error gives a discarded value instead of an
    // exception, so the next line can print the body.
    auto parsed = json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    // On a non-const object, operator[] inserts null for a missing key, so an absent field fails
    // the comparison instead of ending the test.
    EXPECT_EQ(parsed["status"], phase.status);
    EXPECT_EQ(parsed["checks"]["backend"]["state"], phase.backend);
    for (const char* check : {"listener", "backend", "definitions"}) {
      EXPECT_TRUE(parsed["checks"][check].contains("state")) << check;
      EXPECT_TRUE(parsed["checks"][check].contains("last_error")) << check;
    }
  }
  auto [status, body] = get("/health/ready");
  auto parsed = json::parse(body);
  // The back end has recovered since, yet the text of its last failure is kept.
  EXPECT_EQ(parsed["checks"]["backend"]["last_error"],
            "http://127.0.0.1:1/api/Categories/Alarm: Connection Failed");
  EXPECT_EQ(parsed["checks"]["listener"]["state"], "stopping");
  EXPECT_EQ(parsed["checks"]["definitions"]["state"], "pending");
}

TEST_F(StatusServerTest, MetricsAreServedInTheTextFormat) {
  metrics_.connections_accepted.add(2);
  metrics_.replies(metrics::Reply::Ok).add(5);
  // Asks the client directly because get() drops the headers, and the content type is checked
  // here.
  auto response = client_->Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), metrics::exposition_content_type);
  auto series = testing::read_exposition(response->body);
  ASSERT_TRUE(series) << series.error();
  // Series are keyed by name plus the label set as written, so the quotes around the label value
  // belong to the key.
  EXPECT_EQ(series->at("tessarune_connections_accepted_total"), 2);
  EXPECT_EQ(series->at("tessarune_replies_total{reply=\"ok\"}"), 5);
}

TEST_F(StatusServerTest, OnlyGetAndHeadAreServedOnePerConnection) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool body;
  };
  const Case cases[] = {
      {"GET", testing::get_request("/health/live"), 200, true},
      {"HEAD", "HEAD /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"POST", "POST /health/ready HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405, true},
      {"PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, true},
      {"DELETE", "DELETE /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 405, true},
      {"unknown path", testing::get_request("/admin"), 404, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two requests in one go: only the first is answered, and the connection is closed.
    auto client = testing::exchange(io_, server_->port(), c.request + c.request, 5s);
    // A connection still open when the 5 s run out leaves closed_at() empty and fails here.
    EXPECT_TRUE(client->closed_at());
    EXPECT_EQ(client->status(), c.status) << client->received();
    const auto& answer = client->received();
    // The search starts at 1 to skip the status line at position 0; a hit further on would be an
    // answer to the second request.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // body_at + 4 is the first byte after the blank line. For HEAD the answer must end exactly
    // there.
    EXPECT_EQ(body_at + 4 < answer.size(), c.body) << answer;
    if (c.status == 405) {
      EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
    }
  }
}

TEST_F(StatusServerTest, BadInputGetsA4xxOrACloseAndOthersAreStillAnswered) {
  // The head counted as the listener counts it: this request line, Host and one padding header.
  const auto padded = [](std::size_t head_bytes) {
    // The fixed text is 47 bytes, so a head of 8192 takes 8192 - 47 = 8145 padding characters. A
    // head_bytes below 47 would wrap around in the unsigned subtraction.
    const std::string fixed = "GET /health/live HTTP/1.1\r\nHost: x\r\nX-Pad: \r\n\r\n";
    return "GET /health/live HTTP/1.1\r\nHost: x\r\nX-Pad: " +
           std::string(head_bytes - fixed.size(), 'p') + "\r\n\r\n";
  };
  // No blank line ever ends this head, so the server has to act on its size limit or its deadline.
  std::string endless_headers = "GET /health/live HTTP/1.1\r\nHost: x\r\n";
  while (endless_headers.size() < 4 * 1024 * 1024) endless_headers += "X-a: b\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::set<int> statuses;  // 0: closed without an answer
  };
  // The TLS hello is built with its length of 11 because it contains zero bytes, at which a plain
  // literal would be cut. The GET with a body announces 100000000 bytes but sends 2048, so its 400
  // cannot depend on the rest arriving.
  const Case cases[] = {
      {"a head of exactly 8 KiB", padded(8 * 1024), {200}},
      {"a head one byte over 8 KiB", padded(8 * 1024 + 1), {431}},
      {"a head of 20 KiB in one header", padded(20 * 1024), {431}},
      // The request line alone fills the connection's memory: the library says 414.
      {"a 20 KiB request line", "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n", {414}},
      // Answered before the rest is read, or reset while it is still being sent.
      {"endless headers", endless_headers, {431, 0}},
      {"garbage before the request line", "\x16\x03\x01\x02\x01hello there\r\n\r\n", {400}},
      // A TLS hello has no line end: nothing to answer, closed at the head's deadline.
      {"a TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), {0}},
      {"an HTTP/0.9 request", "GET /health/live\r\n\r\n", {400}},
      // The one 5xx: the version is what the server does not support.
      {"an HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {505}},
      {"a GET with a body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
           std::string(2048, 'b'),
       {400}},
      {"a chunked GET",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       {400}},
      {"a POST with a body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
           std::string(65536, 'b'),
       {405}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5 s must outlast the head deadline, since the TLS hello is closed by nothing else.
    auto client = testing::exchange(io_, server_->port(), c.request, 5s);
    EXPECT_TRUE(client->closed_at()) << "still open";
    EXPECT_TRUE(c.statuses.contains(client->status())) << client->received().substr(0, 200);
    // Goes through the separate httplib client after each bad request, so a server that died or
    // hung shows up under the case that caused it.
    EXPECT_EQ(get("/health/live").first, 200);
  }
}

TEST_F(StatusServerTest, SlowClientsAreCutAtTheHeadDeadlineWhileReadinessIsAnswered) {
  // Makes /health/ready answer 200. With the starting state's 503 the probe below would never
  // count as answered.
  health_.listener_bound();
  struct Case {
    const char* name;
    int addresses;  // the 50 slow clients come from 127.0.0.2 onwards, spread evenly
    // How many slow clients get a slot and keep it until the deadline; the others are closed at
    // once. From one address the cap of 8 applies. Ten addresses bring 5 clients each, under that
    // cap, so the total of 32 applies.
    std::size_t held;
    std::chrono::seconds answer_limit;
  };
  const Case cases[] = {
      // The per-address cap leaves room: the health checker is answered at once.
      {"one address", 1, 8, 3s},
      // The connection cap is full: the health checker is answered once the head deadline has
      // freed a slot (2 s). Under Wine the library's select() does not wake for the cut, and
      // the slot comes free at its idle limit, 2 s later.
      {"ten addresses", 10, 32, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own, with no slot the case before may still hold.
    server_.reset();
    auto started = StatusServer::start("127.0.0.1:0", health_, metrics_);
    ASSERT_TRUE(started) << started.error();
    // The new server has a port of its own, and client_ still points at the first one, so this
    // test does not use client_ or get().
    server_ = std::move(*started);
    std::vector<std::unique_ptr<testing::StatusClient>> slow;
    for (int i = 0; i < 50; ++i) {
      slow.push_back(std::make_unique<testing::StatusClient>(
          io_, server_->port(), "127.0.0." + std::to_string(2 + i % c.addresses)));
      ASSERT_TRUE(slow.back()->connected());
      // A complete request line with no blank line after it. The X bytes sent later only lengthen
      // an unfinished header name.
      slow.back()->send("GET /health/ready HTTP/1.1\r\n");
    }
    const auto start = Clock::now();
    // The slow ones send a byte every quarter second, never finishing their heads; a health
    // checker asks again whenever its connection is closed unanswered.
    std::unique_ptr<testing::StatusClient> probe;
    std::optional<Clock::duration> answered_after;
    auto next_byte = start;
    // Until the checker is answered and every slow client cut, or 6 s.
    const auto all_cut = [&] {
      return std::all_of(slow.begin(), slow.end(),
                         [](const auto& client) { return client->closed_at().has_value(); });
    };
    while (Clock::now() - start < 6s && !(answered_after && all_cut())) {
      if (Clock::now() >= next_byte) {
        for (auto& client : slow) client->send("X");
        next_byte += 250ms;
      }
      // A probe is judged once its connection has closed. A 200 ends the probing, timed at the
      // close and not at this check; another outcome, such as a refusal at the cap, brings a new
      // probe.
      if (!answered_after && (!probe || probe->closed_at())) {
        if (probe && probe->status() == 200) {
          answered_after = *probe->closed_at() - start;
        } else {
          probe = std::make_unique<testing::StatusClient>(io_, server_->port());
          probe->send(testing::get_request("/health/ready"));
        }
      }
      // run_for returns early when the context runs out of work and leaves it stopped; without
      // restart() the next call would return at once and handle nothing.
      io_.restart();
      io_.run_for(10ms);
    }
    ASSERT_TRUE(answered_after) << "no answer within 6 s";
    // The address count is part of the key because a repeated key would overwrite the value of the
    // case before.
    RecordProperty(
        "ready_answered_ms_from_" + std::to_string(c.addresses) + "_addresses",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(*answered_after).count()));
    EXPECT_LE(*answered_after, c.answer_limit);
    std::size_t refused_at_once = 0;
    for (const auto& client : slow) {
      ASSERT_TRUE(client->closed_at()) << "a slow client still open after 6 s";
      const auto lived = *client->closed_at() - client->connected_at();
      // One second separates the two groups: refused clients close almost immediately, held ones
      // at the deadline of about 2 s.
      if (lived < 1s) ++refused_at_once;
      // The deadline, plus its check's interval and a loaded machine's delay.
      EXPECT_LE(lived, 3s);
      // Status 0 means no answer came, which holds for refused and cut clients alike.
      EXPECT_EQ(client->status(), 0) << client->received();
    }
    // 50 - 8 = 42 for one address and 50 - 32 = 18 for ten.
    EXPECT_EQ(refused_at_once, slow.size() - c.held);
  }
}

TEST_F(StatusServerTest, StopIsPromptWithStuckClients) {
  std::vector<std::unique_ptr<testing::StatusClient>> stuck;
  for (int i = 0; i < 100; ++i) {
    stuck.push_back(std::make_unique<testing::StatusClient>(io_, server_->port(),
                                                            "127.0.1." + std::to_string(i / 8)));
    // Half send part of a head, half nothing at all.
    if (i % 2 == 0) stuck.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  }
  const auto start = Clock::now();
  // Destroying the server is the stop being timed; it must not wait for the unfinished heads.
  server_.reset();
  const auto took = Clock::now() - start;
  RecordProperty(
      "stop_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LE(took, 2s);
  // io_ did not run during the reset, so the clients learn of their closed connections only now.
  EXPECT_TRUE(testing::run_until_closed(io_, stuck, 2s));
}

TEST(StatusAddress, Parsing) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused.
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  // The host comes back without its brackets and `localhost` stays a name. An IPv6 address needs
  // the brackets, as `::1:9469` does not show where the port begins.
  const Case cases[] = {
      {"127.0.0.1:9469", std::pair{std::string("127.0.0.1"), std::uint16_t{9469}}},
      {"[::1]:9469", std::pair{std::string("::1"), std::uint16_t{9469}}},
      {"localhost:0", std::pair{std::string("localhost"), std::uint16_t{0}}},
      {"0.0.0.0:65535", std::pair{std::string("0.0.0.0"), std::uint16_t{65535}}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":9469", std::nullopt},
      {"::1:9469", std::nullopt},
      {"[::1:9469", std::nullopt},
      {"[]:9469", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_status_address(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      // Only the start is compared, so the reason after the colon may be reworded without breaking
      // this test.
      EXPECT_TRUE(parsed.error().starts_with("StatusAddress: invalid address `" +
                                             std::string(c.text) + "`: "))
          << parsed.error();
    }
  }
}

TEST(StatusServer, AnAddressInUseIsAnError) {
  health::Health health;
  metrics::Metrics metrics;
  auto first = StatusServer::start("127.0.0.1:0", health, metrics);
  ASSERT_TRUE(first) << first.error();
  // `first` stays alive to the end of the test, which keeps its port taken while the second start
  // tries it.
  const auto taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = StatusServer::start(taken, health, metrics);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "StatusAddress: cannot listen on " + taken);
}

TEST(StatusServer, TheUnspecifiedIpv6AddressTakesIpv4Clients) {
  health::Health health;
  metrics::Metrics metrics;
  // Binds the IPv6 wildcard while the client below connects over IPv4, so the socket must accept
  // both families.
  auto started = StatusServer::start("[::]:0", health, metrics);
  ASSERT_TRUE(started) << started.error();
  httplib::Client client("127.0.0.1", (*started)->port());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  auto answer = client.Get("/health/live");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace tessarune::status_server
