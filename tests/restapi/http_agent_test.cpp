// The HTTP policy over a scripted transfer: chains of redirects across origins and schemes, the
// redirect limit for lists and writes, the token on the first request only, and the one time
// limit that all hops of a call share, on a clock the test moves.
#include "restapi/http_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessarune::restapi {
namespace {

using namespace std::chrono_literals;
using HopOutcome = tl::expected<HopAnswer, HopFailure>;

// What the fake transfer answers and what it was asked; each hop takes `hop_cost` of the clock.
struct Wire {
  struct Sent {
    std::string url;
    Method method;
    bool with_authorization;
    std::chrono::milliseconds time_limit;
  };
  std::map<std::string, HopOutcome> answers;  // by URL
  std::chrono::milliseconds hop_cost{0};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  std::string authorization;
  std::vector<Sent> sent;
};

// Parses no more than the policy needs: a scheme before "://", and a Location that is either
// absolute or a path on the current origin.
class FakeTransfer final : public Transfer {
 public:
  explicit FakeTransfer(Wire& wire) : wire_(wire) {}

  bool ready() const override { return true; }

  tl::expected<std::string, TransportError> target(const std::string& url) override {
    const auto end = url.find("://");
    if (end == std::string::npos) {
      return tl::make_unexpected(
          TransportError{TransportKind::InvalidUrl, "failed to parse", std::nullopt, "no scheme"});
    }
    target_ = url;
    return url.substr(0, end);
  }

  tl::expected<std::string, TransportError> resolve(const std::string& location) override {
    if (location.find("://") != std::string::npos) return location;
    return target_.substr(0, target_.find('/', target_.find("://") + 3)) + location;
  }

  HopOutcome perform(const HopRequest& request) override {
    wire_.sent.push_back({target_, request.method, request.with_authorization, request.time_limit});
    wire_.now += wire_.hop_cost;
    const auto answer = wire_.answers.find(target_);
    if (answer == wire_.answers.end()) {
      return tl::make_unexpected(
          HopFailure{{TransportKind::Io, "nothing scripted", std::nullopt, std::nullopt}});
    }
    return answer->second;
  }

 private:
  Wire& wire_;
  std::string target_;
};

HopOutcome redirect(long status, std::string location) {
  return HopAnswer{status, "Moved",      std::move(location),
                   "",     std::nullopt, metrics::OutcomeClass::Other};
}

HopOutcome answer(long status) {
  return HopAnswer{status, "OK", "", "", std::nullopt, metrics::OutcomeClass::Other};
}

// `count` redirects with `status`, from base + `path` to /r1 ... /r<count>, where `last` answers.
std::map<std::string, HopOutcome> chain(const std::string& path, int count, long status,
                                        HopOutcome last) {
  const std::string base = "https://api.example";
  std::map<std::string, HopOutcome> answers;
  std::string from = base + path;
  for (int i = 1; i <= count; ++i) {
    const std::string to = "/r" + std::to_string(i);
    answers.emplace(from, redirect(status, to));
    from = base + to;
  }
  answers.emplace(from, std::move(last));
  return answers;
}

struct ChainCase {
  const char* name;
  Method method;
  std::string path;
  std::map<std::string, HopOutcome> answers;
  std::chrono::milliseconds hop_cost;
  std::vector<std::string> hops;  // the URLs requested, in order
  std::string outcome;            // "status N" for a success, else the failure's text
  metrics::OutcomeClass outcome_class = metrics::OutcomeClass::Other;
};

TEST(HttpAgentPolicy, RedirectChains) {
  const std::string api = "https://api.example";
  const ChainCase cases[] = {
      {"a list follows redirects to other origins and back",
       Method::Get,
       "/Locations",
       {{api + "/Locations", redirect(301, "https://other.example/a")},
        {"https://other.example/a", redirect(302, "/b")},
        {"https://other.example/b", redirect(303, "http://api.example/c")},
        {"http://api.example/c", redirect(307, api + "/d")},
        {api + "/d", answer(200)}},
       0ms,
       {api + "/Locations", "https://other.example/a", "https://other.example/b",
        "http://api.example/c", api + "/d"},
       "status 200"},
      {"the fifth redirect of a list ends it",
       Method::Get,
       "/Locations",
       chain("/Locations", 5, 308, answer(200)),
       0ms,
       {api + "/Locations", api + "/r1", api + "/r2", api + "/r3", api + "/r4"},
       api + "/r4: Too Many Redirects: reached max redirects (5)"},
      {"a write follows four 307s",
       Method::Put,
       "/Categories/1",
       chain("/Categories/1", 4, 307, answer(204)),
       0ms,
       {api + "/Categories/1", api + "/r1", api + "/r2", api + "/r3", api + "/r4"},
       "status 204"},
      {"the fifth redirect of a write ends it",
       Method::Delete,
       "/Locations/7",
       chain("/Locations/7", 5, 308, answer(204)),
       0ms,
       {api + "/Locations/7", api + "/r1", api + "/r2", api + "/r3", api + "/r4"},
       api + "/r4: Too Many Redirects: reached max redirects (5)"},
      {"a redirect to ftp is refused",
       Method::Get,
       "/Locations",
       {{api + "/Locations", redirect(302, "ftp://files.example/list")}},
       0ms,
       {api + "/Locations"},
       "ftp://files.example/list: Unknown Scheme: scheme ftp is not http or https"},
      {"a redirect to a file is refused after a followed one",
       Method::Post,
       "/Categories/Alarm",
       {{api + "/Categories/Alarm", redirect(307, "https://other.example/in")},
        {"https://other.example/in", redirect(308, "file:///etc/passwd")}},
       0ms,
       {api + "/Categories/Alarm", "https://other.example/in"},
       "file:///etc/passwd: Unknown Scheme: scheme file is not http or https"},
      {"a write's 301 is its answer, whatever it points to",
       Method::Post,
       "/Categories/Alarm",
       {{api + "/Categories/Alarm", redirect(301, "ftp://files.example/in")}},
       0ms,
       {api + "/Categories/Alarm"},
       api + "/Categories/Alarm: status code 301"},
      {"the time limit runs out between hops",
       Method::Post,
       "/Categories/Alarm",
       chain("/Categories/Alarm", 4, 307, answer(200)),
       2000ms,
       {api + "/Categories/Alarm", api + "/r1", api + "/r2"},
       api + "/r3: Network Error: the call's time limit ran out",
       metrics::OutcomeClass::Timeout},
      {"a time limit spent to the millisecond sends no further hop",
       Method::Get,
       "/Locations",
       chain("/Locations", 2, 302, answer(200)),
       2500ms,
       {api + "/Locations", api + "/r1"},
       api + "/r2: Network Error: the call's time limit ran out",
       metrics::OutcomeClass::Timeout},
      {"a failed hop names its own URL and class",
       Method::Get,
       "/Categories",
       {{api + "/Categories", redirect(307, "https://other.example/c")},
        {"https://other.example/c",
         tl::make_unexpected(
             HopFailure{{TransportKind::ConnectionFailed, std::nullopt, std::nullopt, "refused"},
                        metrics::OutcomeClass::Connection})}},
       0ms,
       {api + "/Categories", "https://other.example/c"},
       "https://other.example/c: Connection Failed: refused",
       metrics::OutcomeClass::Connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.answers = c.answers;
    wire.hop_cost = c.hop_cost;
    HttpAgent agent(
        api + "/", "tok",
        [&wire](const std::string& authorization) {
          wire.authorization = authorization;
          return std::make_unique<FakeTransfer>(wire);
        },
        [&wire] { return wire.now; });

    auto result = agent.call(c.method, c.path, "{}");

    EXPECT_EQ(wire.authorization, "Bearer tok");
    ASSERT_EQ(wire.sent.size(), c.hops.size());
    for (std::size_t i = 0; i < wire.sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(wire.sent[i].url, c.hops[i]);
      EXPECT_EQ(wire.sent[i].method, c.method);
      // Whoever a redirect points to, same origin or not, never gets the token.
      EXPECT_EQ(wire.sent[i].with_authorization, i == 0);
      EXPECT_EQ(wire.sent[i].time_limit, 5000ms - static_cast<int>(i) * c.hop_cost);
    }
    const std::string outcome = result.outcome ? "status " + std::to_string(result.outcome->status)
                                               : result.outcome.error().text();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(result.transport_class, c.outcome_class);
  }
}

}  // namespace
}  // namespace tessarune::restapi
