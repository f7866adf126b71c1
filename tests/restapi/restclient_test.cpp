// The REST client against real loopback servers: the bytes of every request, the outcome of
// every kind of answer and failure, redirects, time limits, the token's protection, TLS with the
// built-in and a site's own roots, and a site's forward proxy.
#include "restapi/restclient.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/health.hpp"
#include "support/fixtures.hpp"
#include "support/platform.hpp"
#include "support/recording_server.hpp"
#include "support/tinyproxy.hpp"
#include "support/tls_backend.hpp"

namespace tessarune::restapi {
namespace {

using tessarune::testing::RecordedRequest;
using tessarune::testing::RecordingServer;
using tessarune::testing::Reply;

// A TCP peer that speaks only as much HTTP as a test needs: once a request head has arrived it
// sends fixed bytes (or nothing at all), then closes or holds the connection until the client
// drops it. Serves one connection at a time.
class RawServer {
  using tcp = asio::ip::tcp;

 public:
  struct Script {
    std::optional<std::string> reply;  // nullopt: never answer
    bool close_after_reply = false;
  };

  explicit RawServer(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(4);
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }

  ~RawServer() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Every byte received so far, over all connections.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Non-blocking, looked at every few milliseconds, so that the destructor's stop is seen.
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

  void run() {
    while (!stop_) {
      asio::error_code ec;
      tcp::socket peer = acceptor_.accept(ec);
      if (ec) {
        pause();
        continue;
      }
      serve(peer);
    }
  }

  void serve(tcp::socket& peer) {
    peer.non_blocking(true);
    std::string request;
    bool answered = false;
    while (!stop_) {
      char buffer[4096];
      asio::error_code ec;
      const auto n = peer.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        pause();
        continue;
      }
      if (ec) return;
      request.append(buffer, n);
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, n);
      }
      if (!answered && script_.reply && request.find("\r\n\r\n") != std::string::npos) {
        peer.non_blocking(false);
        asio::write(peer, asio::buffer(*script_.reply), ec);
        peer.non_blocking(true);
        answered = true;
        if (script_.close_after_reply) return;
      }
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_;
};

using tessarune::testing::ScopedEnv;

const ApiAlarm fire{true, "3", "12", "Fire", "Hall", "id-1"};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct RequestCase {
  const char* name;
  std::function<void(const RestClient&)> call;
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

TEST(RestClientRequests, EveryOperationSendsItsRequest) {
  const std::string long_location = repeat('1', 55);
  const RequestCase cases[] = {
      {"get_categories", [](auto& c) { (void)c.get_categories(); }, "GET", "/Categories", {}},
      {"get_locations", [](auto& c) { (void)c.get_locations(); }, "GET", "/Locations", {}},
      {"create_category",
       [](auto& c) {
         (void)c.create_category({"12", "3", "Hall"});
       },
       "POST", "/Categories", R"({"location_custom_id":"12","name":"Hall","topic":"3"})"},
      {"update_category",
       [](auto& c) {
         (void)c.update_category({"12", "3", "Hall"});
       },
       "PUT", "/Categories/Locations/CustomId/12/Topic/3",
       R"({"location_custom_id":"12","name":"Hall","topic":"3"})"},
      {"update_category: path before the cut, body after",
       [&](auto& c) {
         (void)c.update_category({long_location, "3", "Hall"});
       },
       "PUT", "/Categories/Locations/CustomId/" + long_location + "/Topic/3",
       R"({"location_custom_id":")" + repeat('1', 50) + R"(","name":"Hall","topic":"3"})"},
      {"delete_category",
       [](auto& c) {
         (void)c.delete_category({"12", "3", "Hall"});
       },
       "DELETE",
       "/Categories/Locations/CustomId/12/Topic/3",
       {}},
      {"create_location",
       [](auto& c) {
         (void)c.create_location({"7", "H"});
       },
       "POST", "/Locations", R"({"custom_id":"7","name":"Undefined name"})"},
      {"update_location",
       [](auto& c) {
         (void)c.update_location({"7", "Hall"});
       },
       "PUT", "/Locations/CustomId/7", R"({"custom_id":"7","name":"Hall"})"},
      {"delete_location",
       [](auto& c) {
         (void)c.delete_location({"7", "Hall"});
       },
       "DELETE",
       "/Locations/CustomId/7",
       {}},
      {"post_alarm", [](auto& c) { (void)c.post_alarm(fire); }, "POST", "/Categories/Alarm",
       R"({"alarm_value":true,"category_topic":"3","location_custom_id":"12",)"
       R"("message":"Fire","name":"Hall","unique_id":"id-1"})"},
      {"kick_watchdog", [](auto& c) { (void)c.kick_watchdog({10}); }, "POST", "/Interface/Watchdog",
       R"({"next_kick_before_secs":30})"},
  };
  RecordingServer server;
  RestClient client(server.url(), "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    c.call(client);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("tessarune/"));
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body->size()));
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
      EXPECT_EQ(r.header("Content-Length"), std::nullopt);
    }
  }
}

TEST(RestClientRequests, BaseUrlLosesOneTrailingSlash) {
  RecordingServer server;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/Locations/CustomId/7"},
      {"/", "/Locations/CustomId/7"},
      {"//", "//Locations/CustomId/7"},
      {"/api/", "/api/Locations/CustomId/7"},
  };
  for (const auto& [suffix, path] : cases) {
    SCOPED_TRACE(suffix);
    server.clear();
    RestClient client(server.url() + suffix, "tok");
    auto outcome = client.delete_location({"7", "Hall"});
    ASSERT_TRUE(outcome) << debug(outcome);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, path);
  }
}

TEST(RestClientRequests, EmptyTokenStillSendsTheSchemeWord) {
  RawServer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true});
  RestClient client(peer.url(), "");
  EXPECT_TRUE(client.kick_watchdog({60}));
  EXPECT_NE(peer.received().find("\r\nAuthorization: Bearer \r\n"), std::string::npos)
      << peer.received();
}

TEST(RestClientRequests, OneConnectionServesSuccessiveCalls) {
  RecordingServer server;
  RestClient client(server.url(), "tok");
  ASSERT_TRUE(client.post_alarm(fire));
  ASSERT_TRUE(client.kick_watchdog({60}));
  ASSERT_TRUE(client.delete_location({"7", "Hall"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_EQ(requests[2].client_port, requests[0].client_port);
}

TEST(RestClientRequests, CallsFromSeveralThreadsNeverOverlap) {
  RecordingServer server;
  std::atomic<int> in_flight = 0;
  std::atomic<int> most = 0;
  server.set_handler([&](const RecordedRequest&) {
    int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --in_flight;
    return Reply{};
  });
  RestClient client(server.url(), "tok");
  auto post_some = [&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.post_alarm(fire));
  };
  std::thread other(post_some);
  post_some();
  other.join();
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(most.load(), 1);
}

TEST(RestClientRequests, ProxyVariablesAreIgnored) {
  RecordingServer proxy;
  RecordingServer server;
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");
  RestClient client(server.url(), "tok");
  EXPECT_TRUE(client.post_alarm(fire));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

struct StatusCase {
  int status;
  bool ok;
  std::string reason;
};

TEST(RestClientOutcomes, FinalStatusDecides) {
  const StatusCase cases[] = {
      {200, true, "OK"},           {201, true, "Created"},    {204, true, "No Content"},
      {302, false, "Found"},  // no Location: a final 3xx, and no write was taken
      {400, false, "Bad Request"}, {404, false, "Not Found"}, {500, false, "Internal Server Error"},
  };
  RecordingServer server;
  RestClient client(server.url(), "tok");
  const std::string url = server.url() + "/Categories/Alarm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Reply reply;
    reply.status = c.status;
    server.set_reply("POST", "/Categories/Alarm", reply);
    auto outcome = client.post_alarm(fire);
    std::string response = "Response[status: " + std::to_string(c.status) +
                           ", status_text: " + c.reason + ", url: " + url + "]";
    if (c.ok) {
      ASSERT_TRUE(outcome) << debug(outcome);
      EXPECT_EQ(outcome->status, c.status);
      EXPECT_EQ(outcome->redirected_from, std::nullopt);
      EXPECT_EQ(debug(outcome), "Ok(" + response + ")");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), RestErrorKind::Status);
      EXPECT_EQ(outcome.error().status(), c.status);
      EXPECT_EQ(outcome.error().text(), url + ": status code " + std::to_string(c.status));
      EXPECT_EQ(debug(outcome), "Err(Status(" + std::to_string(c.status) + ", " + response + "))");
    }
  }
}

// A Transport failure of `kind` whose display text begins with `text_start`.
void expect_transport(const Outcome& outcome, TransportKind kind, const std::string& text_start) {
  ASSERT_FALSE(outcome);
  ASSERT_EQ(outcome.error().kind(), RestErrorKind::Transport) << outcome.error().text();
  EXPECT_EQ(outcome.error().transport()->kind, kind) << outcome.error().text();
  EXPECT_TRUE(outcome.error().text().starts_with(text_start)) << outcome.error().text();
  EXPECT_TRUE(debug(outcome).starts_with(
      "Err(Transport(Transport { kind: " + std::string(kind_name(kind)) + ", "))
      << debug(outcome);
}

struct TransportCase {
  const char* name;
  std::string base_url;
  TransportKind kind;
  std::string text_start;
};

TEST(RestClientOutcomes, TransportFailuresByKind) {
  RawServer not_http({"garbage\r\n\r\n", true});
  RawServer bad_header({"HTTP/1.1 200 OK\r\nthis line has no colon\r\n\r\n", true});
  RawServer hangs_up({"", true});
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(tessarune::testing::free_loopback_port());
  const TransportCase cases[] = {
      {"empty base URL", "", TransportKind::InvalidUrl, "Bad URL: "},
      {"relative base URL", "/api", TransportKind::InvalidUrl, "Bad URL: "},
      {"unknown scheme", "ftp://127.0.0.1:1", TransportKind::UnknownScheme,
       "ftp://127.0.0.1:1/Categories/Alarm: Unknown Scheme: "},
      {"name that does not resolve", "http://tessarune-test.invalid", TransportKind::Dns,
       "http://tessarune-test.invalid/Categories/Alarm: Dns Failed: "},
      {"connection refused", refused, TransportKind::ConnectionFailed,
       refused + "/Categories/Alarm: Connection Failed: "},
      {"answer that is not HTTP", not_http.url(), TransportKind::BadStatus,
       not_http.url() + "/Categories/Alarm: Bad Status: "},
      {"malformed response header", bad_header.url(), TransportKind::BadHeader,
       bad_header.url() + "/Categories/Alarm: Bad Header: "},
      {"connection closed without an answer", hangs_up.url(), TransportKind::Io,
       hangs_up.url() + "/Categories/Alarm: Network Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client(c.base_url, "tok");
    expect_transport(client.post_alarm(fire), c.kind, c.text_start);
  }
}

TEST(RestClientOutcomes, TokenWithControlOrNonAsciiCharactersIsNeverSent) {
  RecordingServer server;
  for (std::string token : {"s3cr3t\r\nX-Injected: 1", "s3cr3t\x01", "s3cr3t\xc3\xa9"}) {
    SCOPED_TRACE(token);
    RestClient client(server.url(), token);
    auto outcome = client.post_alarm(fire);
    expect_transport(outcome, TransportKind::BadHeader,
                     server.url() + "/Categories/Alarm: Bad Header: ");
    EXPECT_NE(outcome.error().text().find("Authorization"), std::string::npos);
    EXPECT_EQ(outcome.error().text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(debug(outcome).find("s3cr3t"), std::string::npos);

    auto list = client.get_locations();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text().find("s3cr3t"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

Reply redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

TEST(RestClientRedirects, ListFollowsFourWithoutTheToken) {
  RecordingServer server;
  server.set_reply("GET", "/Locations", redirect(307, server.url() + "/one"));
  server.set_reply("GET", "/one", redirect(308, "/two"));
  server.set_reply("GET", "/two", redirect(302, "three"));  // relative to /two
  server.set_reply("GET", "/three", redirect(301, "/final?x=1"));
  Reply final_answer;
  final_answer.status = 303;  // no Location: a list takes any final answer below 400
  final_answer.body = R"({"locations":[{"custom_id":"7","name":"Hall"}]})";
  server.set_reply("GET", "/final?x=1", final_answer);
  RestClient client(server.url(), "tok");

  auto locations = client.get_locations();
  ASSERT_TRUE(locations) << locations.error().text();
  EXPECT_EQ(*locations, (Locations{{{"7", "Hall"}}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const char* expected[] = {"/Locations", "/one", "/two", "/three", "/final?x=1"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, expected[i]);
    EXPECT_EQ(requests[i].header("Authorization").has_value(), i == 0);
  }
}

struct WriteCall {
  const char* name;
  std::function<Outcome(const RestClient&)> call;
  std::string method;
  std::string path;
};

const WriteCall write_calls[] = {
    {"post_alarm", [](auto& c) { return c.post_alarm(fire); }, "POST", "/Categories/Alarm"},
    {"kick_watchdog", [](auto& c) { return c.kick_watchdog({60}); }, "POST", "/Interface/Watchdog"},
    {"create_location",
     [](auto& c) {
       return c.create_location({"7", "Hall"});
     },
     "POST", "/Locations"},
    {"update_category",
     [](auto& c) {
       return c.update_category({"12", "3", "Hall"});
     },
     "PUT", "/Categories/Locations/CustomId/12/Topic/3"},
    {"delete_location",
     [](auto& c) {
       return c.delete_location({"7", "Hall"});
     },
     "DELETE", "/Locations/CustomId/7"},
};

Reply status_only(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

TEST(RestClientRedirects, WriteSucceedsOnlyOnA2xxToTheRequestAsSent) {
  struct Case {
    const char* name;
    Reply first;                 // the answer to the call's own request
    std::optional<Reply> moved;  // the answer at /moved, when the first one is followed there
    int status;                  // the final answer's status
    bool ok;
  };
  RecordingServer server;
  const Case cases[] = {
      {"307 to a 200", redirect(307, "/moved"), status_only(200), 200, true},
      {"308 to a 201", redirect(308, server.url() + "/moved"), status_only(201), 201, true},
      {"301 to a login page", redirect(301, "/moved"), std::nullopt, 301, false},
      {"302 to a login page", redirect(302, "/moved"), std::nullopt, 302, false},
      {"303 to a login page", redirect(303, "/moved"), std::nullopt, 303, false},
      {"307 to a 302", redirect(307, "/moved"), redirect(302, "/login"), 302, false},
      {"307 to a 500", redirect(307, "/moved"), status_only(500), 500, false},
      {"302 without Location", status_only(302), std::nullopt, 302, false},
      {"307 without Location", status_only(307), std::nullopt, 307, false},
      {"300 with Location", redirect(300, "/moved"), std::nullopt, 300, false},
      {"304", status_only(304), std::nullopt, 304, false},
  };
  RestClient client(server.url(), "tok");
  for (const auto& call : write_calls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(call.name) + ", " + c.name);
      server.set_handler([&](const RecordedRequest& request) {
        if (request.path == call.path) return c.first;
        if (request.path == "/moved" && c.moved) return *c.moved;
        return status_only(200);  // a login page, or whatever else would pass for a success
      });
      server.clear();
      auto outcome = call.call(client);

      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), c.moved ? 2u : 1u);
      EXPECT_EQ(requests[0].method, call.method);
      EXPECT_EQ(requests[0].path, call.path);
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
      if (c.moved) {
        EXPECT_EQ(requests[1].method, call.method);
        EXPECT_EQ(requests[1].path, "/moved");
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
      }

      const std::string code = std::to_string(c.status);
      const std::string final_url = server.url() + (c.moved ? "/moved" : call.path);
      if (c.ok) {
        ASSERT_TRUE(outcome) << debug(outcome);
        EXPECT_EQ(outcome->status, c.status);
        continue;
      }
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), RestErrorKind::Status);
      EXPECT_EQ(outcome.error().status(), c.status);
      std::string text = final_url + ": status code " + code;
      if (c.moved) text += " (redirected from " + server.url() + call.path + ")";
      EXPECT_EQ(outcome.error().text(), text);
      EXPECT_TRUE(debug(outcome).starts_with("Err(Status(" + code + ", Response[status: " + code))
          << debug(outcome);
    }
  }
  server.set_handler({});
}

TEST(RestClientCredentials, NeverInAText) {
  RecordingServer server;
  const std::string port = std::to_string(server.port());
  const std::string refused = std::to_string(tessarune::testing::free_loopback_port());
  server.set_reply("POST", "/api?key=k-SECRET/Categories/Alarm",
                   redirect(307, "http://u:pw-SECRET@127.0.0.1:" + port + "/next?sig=k-SECRET"));
  server.set_reply("POST", "/next?sig=k-SECRET", status_only(500));
  struct Case {
    const char* name;
    std::string base_url;
    std::string text;  // of the alarm's outcome
  };
  const Case cases[] = {
      {"status failure after a redirect",
       "http://relay:pw-SECRET@127.0.0.1:" + port + "/api?key=k-SECRET",
       "http://***@127.0.0.1:" + port + "/next?sig=***: status code 500 (redirected from " +
           "http://***@127.0.0.1:" + port + "/api?key=***)"},
      {"refused connection", "http://relay:pw-SECRET@127.0.0.1:" + refused + "/api?k-SECRET",
       "http://***@127.0.0.1:" + refused + "/api?***: Connection Failed: "},
      {"URL that does not parse", "http://relay:pw-SECRET@127.0.0.1:" + port + "/api\n?k-SECRET",
       "Bad URL: failed to parse \"http://***@127.0.0.1:" + port + "/api\\n?***\": "},
      {"password with an unescaped slash", "http://relay:pw/SECRET@127.0.0.1:" + port + "/api",
       "Bad URL: failed to parse \"http://***@127.0.0.1:" + port + "/api/Categories/Alarm\": "},
      {"unknown scheme", "ftp://relay:pw-SECRET@127.0.0.1:1/api?key=k-SECRET",
       "ftp://***@127.0.0.1:1/api?key=***: Unknown Scheme: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client(c.base_url, "tok");
    auto alarm = client.post_alarm(fire);
    ASSERT_FALSE(alarm);
    EXPECT_TRUE(alarm.error().text().starts_with(c.text)) << alarm.error().text();
    auto list = client.get_locations();
    ASSERT_FALSE(list);
    for (const auto& shown : {alarm.error().text(), debug(alarm), list.error().text(),
                              health::global().report().backend_error.value_or("")}) {
      EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
    }
  }
  // The requests themselves still carry the query, and a success shows its URL masked too.
  server.clear();
  RestClient client("http://relay:pw-SECRET@127.0.0.1:" + port + "/api?key=k-SECRET", "tok");
  auto taken = client.kick_watchdog({60});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api?key=k-SECRET/Interface/Watchdog");
  EXPECT_EQ(debug(taken), "Ok(Response[status: 200, status_text: OK, url: http://***@127.0.0.1:" +
                              port + "/api?key=***])");
}

TEST(RestClientRedirects, FifthRedirectEndsTheCall) {
  RecordingServer server;
  server.set_handler([&](const RecordedRequest& request) {
    int hop = request.path == "/Locations" ? 0 : std::stoi(request.path.substr(3));
    return redirect(301, "/r/" + std::to_string(hop + 1));
  });
  RestClient client(server.url(), "tok");
  auto list = client.get_locations();
  ASSERT_FALSE(list);
  const auto* error = std::get_if<RestError>(&list.error().error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), server.url() + "/r/4: Too Many Redirects: reached max redirects (5)");
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(RestClientRedirects, StatusFailureNamesWhereItStarted) {
  RecordingServer server;
  server.set_reply("DELETE", "/Locations/CustomId/7", redirect(307, "/gone"));
  Reply gone;
  gone.status = 404;
  server.set_reply("DELETE", "/gone", gone);
  RestClient client(server.url(), "tok");
  auto outcome = client.delete_location({"7", "Hall"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), server.url() + "/gone: status code 404 (redirected from " +
                                        server.url() + "/Locations/CustomId/7)");
}

TEST(RestClientLists, DecodesAnswersAndReportsReadErrors) {
  RecordingServer server;
  RestClient client(server.url(), "tok");

  Reply zipped;
  zipped.body = R"({"locations":[{"custom_id":"7","name":"Hall","id":3}]})";
  zipped.gzip = true;
  server.set_reply("GET", "/Locations", zipped);
  auto locations = client.get_locations();
  ASSERT_TRUE(locations) << locations.error().text();
  EXPECT_EQ(*locations, (Locations{{{"7", "Hall"}}}));

  server.answer_categories("{}");
  auto categories = client.get_categories();
  ASSERT_FALSE(categories);
  EXPECT_EQ(categories.error().text(),
            "Failed to read JSON: missing field `categories` at line 1 column 2");

  Reply failing;
  failing.status = 500;
  failing.body = "not JSON";
  server.set_reply("GET", "/Categories", failing);
  categories = client.get_categories();
  ASSERT_FALSE(categories);
  EXPECT_EQ(categories.error().text(), server.url() + "/Categories: status code 500");
}

// `head`, then `fill` up to `size` bytes in all, gzip-compressed: of zeros or spaces, about a
// thousandth of `size` on the wire. Made in pieces, so that making it takes no more memory than
// sending it.
std::string gzipped(std::string_view head, std::size_t size, char fill) {
  const std::string piece(1 << 20, fill);
  std::string out;
  httplib::detail::gzip_compressor compressor;
  auto append = [&](const char* data, std::size_t length) {
    out.append(data, length);
    return true;
  };
  compressor.compress(head.data(), head.size(), size == head.size(), append);
  for (std::size_t left = size - head.size(); left > 0;) {
    const auto length = std::min(left, piece.size());
    left -= length;
    compressor.compress(piece.data(), length, left == 0, append);
  }
  return out;
}

// A gzip answer with an already compressed body.
Reply gzip_reply(int status, std::string compressed) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(compressed);
  reply.headers = {{"Content-Encoding", "gzip"}};
  return reply;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// How far the process's resident size rose above where it stood when this was made, at its peak.
// Linux resets the peak on request, so earlier tests' peaks do not hide this one's.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = status_kib("VmRSS");
  }
  std::size_t mib() const {
    const auto peak = status_kib("VmHWM");
    return peak > start_kib_ ? (peak - start_kib_) >> 10 : 0;
  }

 private:
  std::size_t start_kib_ = 0;
};

// ThreadSanitizer shadows every byte the program touches and keeps freed memory a while: what a
// call leaves behind shows several times larger there.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t growth_factor = 4;
#else
constexpr std::size_t growth_factor = 1;
#endif

TEST(RestClientBodies, GzipBombTakesNoMemory) {
  if (tessarune::testing::on_windows()) {
    GTEST_SKIP() << "/proc/self/status and clear_refs: the peak resident size, and its reset, "
                    "are Linux's";
  }
  Reply bomb = gzip_reply(200, gzipped("", std::size_t{256} << 20, '\0'));
  struct Case {
    const char* name;
    int status;
    std::function<std::string(const RestClient&)>
        call;  // the outcome's display text, "" on success
    std::string text;
    std::size_t max_growth_mib;  // a list's answer may be kept up to its limit
  };
  RecordingServer server;
  const std::string url = server.url();
  auto alarm = [](const RestClient& c) {
    auto outcome = c.post_alarm(fire);
    return outcome ? std::string(outcome->body.empty() ? "" : "a body was kept")
                   : outcome.error().text();
  };
  auto list = [](const RestClient& c) {
    auto outcome = c.get_locations();
    return outcome ? std::string("a list") : outcome.error().text();
  };
  const Case cases[] = {
      {"alarm taken", 200, alarm, "", 16},
      {"alarm refused", 500, alarm, url + "/Categories/Alarm: status code 500", 16},
      {"list", 200, list, url + "/Locations: Network Error: the answer is larger than 64 MiB", 160},
      {"list refused", 404, list, url + "/Locations: status code 404", 16},
  };
  RestClient client(url, "tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bomb.status = c.status;
    server.set_reply("POST", "/Categories/Alarm", bomb);
    server.set_reply("GET", "/Locations", bomb);
    PeakGrowth growth;
    EXPECT_EQ(c.call(client), c.text);
    EXPECT_LT(growth.mib(), c.max_growth_mib * growth_factor);
  }
}

TEST(RestClientBodies, ListAnswerIsCappedAt64MiBDecoded) {
  constexpr std::size_t limit = 64u << 20;
  const std::string list = R"({"locations":[{"custom_id":"7","name":"Hall"}]})";
  RecordingServer server;
  RestClient client(server.url(), "tok");
  for (std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    // Trailing white space is allowed; sent compressed, so that only the decoded size is large.
    server.set_reply("GET", "/Locations", gzip_reply(200, gzipped(list, size, ' ')));
    auto locations = client.get_locations();
    if (size == limit) {
      ASSERT_TRUE(locations) << locations.error().text();
      EXPECT_EQ(*locations, (Locations{{{"7", "Hall"}}}));
    } else {
      ASSERT_FALSE(locations);
      EXPECT_EQ(locations.error().text(),
                server.url() + "/Locations: Network Error: the answer is larger than 64 MiB");
    }
  }
}

// What ends a call at its time limit does not hang on the service's 5 s (the agent's tests pin
// that figure): these wait out a short limit.
constexpr std::chrono::milliseconds short_limit{500};

TEST(RestClientTimeLimit, SilentBackEndGivesNetworkError) {
  RawServer silent({std::nullopt, false});
  RestClient client(silent.url(), "tok", {}, short_limit);
  expect_transport(client.post_alarm(fire), TransportKind::Io,
                   silent.url() + "/Categories/Alarm: Network Error: ");
}

TEST(RestClientTimeLimit, StalledListBodyTimesOutReading) {
  RawServer stalls({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"locations\":", false});
  RestClient client(stalls.url(), "tok", {}, short_limit);
  auto list = client.get_locations();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "timed out reading response");
}

// Two certificate authorities of a site, and a server certificate for 127.0.0.1 from each, made
// afresh with the openssl tool in a temporary directory.
class TestPki {
 public:
  TestPki() { ok_ = make("company") && make("other"); }
  bool ok() const { return ok_; }
  std::string ca_cert(const std::string& ca) const { return dir_.file(ca + "-ca.pem"); }
  std::string server_cert(const std::string& ca) const { return dir_.file(ca + "-server.pem"); }
  std::string server_key(const std::string& ca) const { return dir_.file(ca + "-server.key"); }
  std::string ca_pem(const std::string& ca) const {
    std::ifstream file(ca_cert(ca));
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  std::string dir() const { return dir_.path().string(); }

 private:
  bool make(const std::string& ca) {
    const auto d = dir() + "/" + ca;
    const std::string quiet = " >/dev/null 2>&1";
    return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + ca +
                        "-root -keyout " + d + "-ca.key -out " + d + "-ca.pem" + quiet)
                           .c_str()) == 0 &&
           std::system(("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                        "-server.key -out " + d + "-server.csr" + quiet)
                           .c_str()) == 0 &&
           std::system(("printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "-ext.cnf && " +
                        "openssl x509 -req -days 1 -in " + d + "-server.csr -CA " + d +
                        "-ca.pem -CAkey " + d + "-ca.key -CAcreateserial -extfile " + d +
                        "-ext.cnf -out " + d + "-server.pem" + quiet)
                           .c_str()) == 0;
  }

  tessarune::testing::TempDir dir_;
  bool ok_ = false;
};

using tessarune::testing::TlsBackEnd;

// The company's PKI and an HTTPS back end with a certificate from the company's CA.
class RestClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tessarune::testing::on_windows()) {
      GTEST_SKIP() << "an OpenSSL back end and the openssl tool, which the Windows program has "
                      "not (tests/restapi/tls_windows_test.cpp tries Schannel against a server outside "
                      "Wine)";
    }
    pki.emplace();
    ASSERT_TRUE(pki->ok()) << "openssl could not make the certificates";
    company.emplace(pki->server_cert("company"), pki->server_key("company"));
    ASSERT_TRUE(company->ok());
  }

  std::optional<TestPki> pki;
  std::optional<TlsBackEnd> company;
};

TEST_F(RestClientTls, UntrustedCertificateFailsTheConnection) {
  auto& server = *company;

  // Were the machine's store consulted, these would make the certificate trusted.
  ScopedEnv env;
  env.set("SSL_CERT_FILE", pki->ca_cert("company"));
  env.set("SSL_CERT_DIR", pki->dir());
  env.set("CURL_CA_BUNDLE", pki->ca_cert("company"));

  RestClient client(server.url(), "tok");
  expect_transport(client.post_alarm(fire), TransportKind::ConnectionFailed,
                   server.url() + "/Categories/Alarm: Connection Failed: ");
  EXPECT_EQ(server.served(), 0);
}

TEST_F(RestClientTls, SiteRootsAreTrustedAndNoOtherCa) {
  TlsBackEnd other(pki->server_cert("other"), pki->server_key("other"));
  ASSERT_TRUE(other.ok());

  RestClient trusting(company->url(), "tok", SiteNetwork{pki->ca_pem("company"), std::nullopt});
  auto outcome = trusting.post_alarm(fire);
  EXPECT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(company->served(), 1);

  RestClient elsewhere(other.url(), "tok", SiteNetwork{pki->ca_pem("company"), std::nullopt});
  expect_transport(elsewhere.post_alarm(fire), TransportKind::ConnectionFailed,
                   other.url() + "/Categories/Alarm: Connection Failed: ");
  EXPECT_EQ(other.served(), 0);
}

ProxyUrl proxy_at(int port, std::optional<std::string> user = std::nullopt,
                  std::optional<std::string> password = std::nullopt) {
  return ProxyUrl{"127.0.0.1", static_cast<std::uint16_t>(port), std::move(user),
                  std::move(password)};
}

class RestClientProxy : public RestClientTls {
 protected:
  void SetUp() override {
    if (tessarune::testing::on_windows()) {
      GTEST_SKIP() << "the proxy is tinyproxy, a Linux program, and the TLS back end OpenSSL's";
    }
    RestClientTls::SetUp();
  }
};

TEST_F(RestClientProxy, PlainAndTlsCallsGoThroughTheProxy) {
  auto& tls = *company;
  RecordingServer plain;
  // The proxy is used for loopback back ends too, whatever NO_PROXY says.
  ScopedEnv env;
  env.set("NO_PROXY", "*");
  env.set("no_proxy", "*");

  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "with basic authentication" : "open proxy");
    std::optional<tessarune::testing::Tinyproxy::Credentials> credentials;
    if (with_auth) credentials = {{"site", "pr0xy-SECRET"}};
    tessarune::testing::Tinyproxy proxy(credentials);
    ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start: " << proxy.log();
    auto url = with_auth ? proxy_at(proxy.port(), "site", "pr0xy-SECRET") : proxy_at(proxy.port());

    plain.clear();
    RestClient through(plain.url(), "tok", SiteNetwork{"", url});
    auto outcome = through.post_alarm(fire);
    EXPECT_TRUE(outcome) << outcome.error().text() << "\n" << proxy.log();
    ASSERT_EQ(plain.requests().size(), 1u);
    // The proxy forwarded it, and forwarded no credentials of its own.
    EXPECT_NE(plain.requests()[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);
    EXPECT_FALSE(plain.requests()[0].header("Proxy-Authorization"));
    EXPECT_EQ(plain.requests()[0].header("Authorization"), "Bearer tok");

    const int served = tls.served();
    RestClient tunnel(tls.url(), "tok", SiteNetwork{pki->ca_pem("company"), url});
    outcome = tunnel.post_alarm(fire);
    EXPECT_TRUE(outcome) << outcome.error().text() << "\n" << proxy.log();
    EXPECT_EQ(tls.served(), served + 1);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  }
}

TEST_F(RestClientProxy, MissingOrWrongCredentialsGiveAClearText) {
  auto& tls = *company;
  RecordingServer plain;
  tessarune::testing::Tinyproxy proxy(tessarune::testing::Tinyproxy::Credentials{"site", "right"});
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start: " << proxy.log();
  const auto shown = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string missing = "ProxyUrl's user and password are missing";
  const std::string refused = "ProxyUrl's user and password are wrong";

  struct Case {
    const char* name;
    std::string base_url;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string text_end;
  };
  const Case cases[] = {
      {"plain, none", plain.url(), std::nullopt, std::nullopt, "(407): " + missing},
      {"tunnel, none", tls.url(), std::nullopt, std::nullopt, "(407): " + missing},
      // tinyproxy's answer to wrong credentials in a CONNECT.
      {"tunnel, wrong", tls.url(), "site", "wr0ng-SECRET", "(401): " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client(
        c.base_url, "t0ken-SECRET",
        SiteNetwork{pki->ca_pem("company"), proxy_at(proxy.port(), c.user, c.password)});
    auto outcome = client.post_alarm(fire);
    expect_transport(outcome, TransportKind::ConnectionFailed,
                     c.base_url + "/Categories/Alarm: Connection Failed: the proxy " + shown +
                         " asks for authentication " + c.text_end);
    EXPECT_EQ(debug(outcome).find("SECRET"), std::string::npos) << debug(outcome);
  }
  // tinyproxy answers wrong credentials on a plain request with 401, which a back end may send
  // too: that stays the status failure it is.
  RestClient wrong(plain.url(), "t0ken-SECRET",
                   SiteNetwork{"", proxy_at(proxy.port(), "site", "wr0ng-SECRET")});
  auto outcome = wrong.post_alarm(fire);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), plain.url() + "/Categories/Alarm: status code 401");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(tls.served(), 0);
}

// A proxy failing the way a back end can fails the call the way that back end would, within the
// call's time limit: a plain request as a plain back end, a tunnel as a TLS back end failing its
// handshake (no connection).
TEST(RestClientProxyFailures, GiveTheBackEndsTexts) {
  RawServer hangs_up({"", true});
  RawServer garbage({"garbage\r\n\r\n", true});
  RawServer silent({std::nullopt, false});
  const int refusing = tessarune::testing::free_loopback_port();
  RecordingServer plain;
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(plain.port());

  struct Case {
    const char* name;
    int proxy_port;
    std::string base_url;
    TransportKind kind;
  };
  auto port_of = [](const RawServer& server) { return std::stoi(server.url().substr(17)); };
  const Case cases[] = {
      {"refused, plain", refusing, plain.url(), TransportKind::ConnectionFailed},
      {"refused, tunnel", refusing, tls_url, TransportKind::ConnectionFailed},
      {"closed, plain", port_of(hangs_up), plain.url(), TransportKind::Io},
      {"closed, tunnel", port_of(hangs_up), tls_url, TransportKind::ConnectionFailed},
      {"garbage, plain", port_of(garbage), plain.url(), TransportKind::BadStatus},
      {"garbage, tunnel", port_of(garbage), tls_url, TransportKind::ConnectionFailed},
      {"silent, plain", port_of(silent), plain.url(), TransportKind::Io},
      {"silent, tunnel", port_of(silent), tls_url, TransportKind::ConnectionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestClient client(c.base_url, "tok", SiteNetwork{"", proxy_at(c.proxy_port)}, short_limit);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = client.post_alarm(fire);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_transport(outcome, c.kind,
                     c.base_url + "/Categories/Alarm: " + std::string(kind_text(c.kind)) + ": ");
    EXPECT_LT(took, short_limit + std::chrono::milliseconds(1500));
  }
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tessarune::restapi
