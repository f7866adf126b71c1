#include "status_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "support/exposition.hpp"

namespace tessarune::status_server {
namespace {

using nlohmann::json;

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // Sends raw bytes on a fresh connection and returns the status code of the answer (0 if none).
  int raw_status(const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
    if (ec) return 0;
    asio::write(socket, asio::buffer(request), ec);
    std::string answer(64, '\0');
    auto n = asio::read(socket, asio::buffer(answer), asio::transfer_at_least(12), ec);
    answer.resize(n);
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
  }

  health::Health health_;
  metrics::Metrics metrics_;
  std::unique_ptr<StatusServer> server_;
  std::optional<httplib::Client> client_;
};

TEST_F(StatusServerTest, ReadinessFollowsTheServiceThroughItsLife) {
  struct Phase {
    const char* name;
    std::function<void(health::Health&)> change;
    int live;
    int ready;
    const char* status;
    const char* backend;
  };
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
    auto parsed = json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    EXPECT_EQ(parsed["status"], phase.status);
    EXPECT_EQ(parsed["checks"]["backend"]["state"], phase.backend);
    for (const char* check : {"listener", "backend", "definitions"}) {
      EXPECT_TRUE(parsed["checks"][check].contains("state")) << check;
      EXPECT_TRUE(parsed["checks"][check].contains("last_error")) << check;
    }
  }
  auto [status, body] = get("/health/ready");
  auto parsed = json::parse(body);
  EXPECT_EQ(parsed["checks"]["backend"]["last_error"],
            "http://127.0.0.1:1/api/Categories/Alarm: Connection Failed");
  EXPECT_EQ(parsed["checks"]["listener"]["state"], "stopping");
  EXPECT_EQ(parsed["checks"]["definitions"]["state"], "pending");
}

TEST_F(StatusServerTest, MetricsAreServedInTheTextFormat) {
  metrics_.connections_accepted.add(2);
  metrics_.replies(metrics::Reply::Ok).add(5);
  auto response = client_->Get("/metrics");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), metrics::exposition_content_type);
  auto series = testing::read_exposition(response->body);
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->at("tessarune_connections_accepted_total"), 2);
  EXPECT_EQ(series->at("tessarune_replies_total{reply=\"ok\"}"), 5);
}

TEST_F(StatusServerTest, OnlyGetIsServedAndBadRequestsGet4xx) {
  struct RawCase {
    const char* name;
    std::string request;
    int status;
  };
  const RawCase cases[] = {
      {"POST", "POST /health/ready HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE", "DELETE /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"HEAD", "HEAD /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"unknown path", "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"garbage request line", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"overlong path", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET with a body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
           std::string(2048, 'b'),
       400},
      {"chunked GET", "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
       400},
      {"oversized header",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_status(c.request), c.status);
    // And the server goes on serving.
    EXPECT_EQ(get("/health/live").first, 200);
  }
}

TEST(StatusAddress, Parsing) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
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
  const auto taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = StatusServer::start(taken, health, metrics);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "StatusAddress: cannot listen on " + taken);
}

}  // namespace
}  // namespace tessarune::status_server
