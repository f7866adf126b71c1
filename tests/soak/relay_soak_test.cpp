// Many ZefVX connections at once against a back end that refuses some alarms and is slow with
// others: every message must get its own answer, in order, and the answers must tell the truth
// about what the back end took.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "soak/soak_support.hpp"
#include "support/recording_server.hpp"

namespace tessarune::soak {
namespace {

using nlohmann::json;
using tessarune::testing::RecordedRequest;
using tessarune::testing::RecordingServer;
using tessarune::testing::Reply;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The back end's verdict on an alarm, decided by its unique_id alone, so the test knows it in
// advance: one in ten is refused (with one of several statuses), one in a hundred answered late.
struct Verdict {
  int status = 200;
  std::chrono::milliseconds delay{0};
};

Verdict verdict(std::string_view unique_id) {
  static constexpr int refusals[] = {400, 404, 500, 503};
  auto hash = fnv1a(unique_id);
  Verdict out;
  if (hash % 10 == 0) out.status = refusals[(hash / 1000) % 4];
  if ((hash / 10) % 100 == 0) out.delay = std::chrono::milliseconds(20);
  return out;
}

// A back end with no records of its own that judges each alarm by verdict(); kicks always pass.
Reply answer(const RecordedRequest& request) {
  Reply reply;
  if (request.method == "GET" && request.path == "/Locations") {
    reply.body = R"({"locations":[]})";
  } else if (request.method == "GET" && request.path == "/Categories") {
    reply.body = R"({"categories":[]})";
  } else if (request.method == "POST" && request.path == "/Categories/Alarm") {
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("unique_id") || !body["unique_id"].is_string()) {
      reply.status = 422;
      return reply;
    }
    auto judged = verdict(body["unique_id"].get<std::string>());
    reply.status = judged.status;
    reply.delay = judged.delay;
  }
  return reply;
}

std::string alarm_segment(std::uint32_t location, std::uint32_t category, char kind,
                          const std::string& text) {
  return "[ZEF RCVALARM," + std::to_string(location) + "," + std::to_string(category) + "," + kind +
         ",1," + text + "]";
}

// Segments that decode to nothing: they must draw no reply and must not shift the replies of
// the messages around them.
const char* const undecodable[] = {
    "", "hello", "[ZEF WD x", "[ZEF RCVALARM,1,,T,1,x", "\n[ZEF WD 5 ", "[zef wd 5 "};

TEST(RelaySoak, EveryMessageIsAnsweredInOrderAndOkMeansTheBackEndTookIt) {
  TempDir dir;
  RecordingServer backend;
  backend.set_handler(answer);
  e2e::write_file(dir.path() / "zefdef.xml", "<ZefDefs/>");
  Service service(dir.path(), backend.url(), dir.path() / "zefdef.xml");
  ASSERT_TRUE(service.start());

  const std::size_t clients = scaled(200);
  constexpr std::size_t messages = 50;
  std::vector<ClientPlan> plans(clients);
  std::vector<std::string> expected_replies(clients);
  std::map<std::string, json> expected_alarms;  // unique_id -> the body the back end must get
  std::size_t expected_kicks = 0;
  for (std::size_t c = 0; c < clients; ++c) {
    auto& plan = plans[c];
    plan.lockstep = c % 2 == 1;
    // No definitions exist for these locations, so nothing is grouped and every alarm is one
    // post of its own.
    auto location = static_cast<std::uint32_t>(100 + c % 20);
    for (std::size_t m = 0; m < messages; ++m) {
      if (m % 10 == 4) plan.units.push_back({std::string(undecodable[(c + m) % 6]) + "\r", 0});
      std::string segment;
      if (m % 10 == 9) {
        segment = "[ZEF WD 5 ";
        ++expected_kicks;
        expected_replies[c] += "OK\r";
      } else {
        auto category = static_cast<std::uint32_t>(1 + m % 5);
        char kind = "TAR"[m % 3];
        auto text = "c" + std::to_string(c) + "m" + std::to_string(m);
        auto unique_id = std::to_string(location) + text;
        segment = alarm_segment(location, category, kind, text);
        expected_alarms[unique_id] = {{"alarm_value", kind != 'R'},
                                      {"category_topic", std::to_string(category)},
                                      {"location_custom_id", std::to_string(location)},
                                      {"message", text},
                                      {"name", text},
                                      {"unique_id", unique_id}};
        expected_replies[c] += verdict(unique_id).status < 400 ? "OK\r" : "ERROR\r";
      }
      // Some peers close right after their last message without its carriage return: it is
      // still a message and is still answered.
      bool last_without_cr = m + 1 == messages && c % 4 >= 2;
      plan.units.push_back({segment + (last_without_cr ? "" : "\r"), 1});
    }
  }

  auto outcomes = drive_clients(service.port(), plans, 240s, 7);

  for (std::size_t c = 0; c < clients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    ASSERT_TRUE(outcomes[c].connected);
    EXPECT_TRUE(outcomes[c].ended) << "the service did not close the connection after the peer";
    EXPECT_EQ(outcomes[c].received, expected_replies[c]);
  }

  // Every alarm reached the back end exactly once, as sent; nothing else was posted.
  std::map<std::string, int> posted;
  std::size_t kicks = 0;
  for (const auto& request : backend.requests()) {
    if (request.method == "POST" && request.path == "/Interface/Watchdog") {
      ++kicks;
      continue;
    }
    if (request.method != "POST" || request.path != "/Categories/Alarm") continue;
    auto body = json::parse(request.body, nullptr, false);
    auto unique_id = body.is_object() ? body.value("unique_id", std::string()) : std::string();
    ++posted[unique_id];
    auto expected = expected_alarms.find(unique_id);
    if (expected == expected_alarms.end()) {
      ADD_FAILURE() << "an alarm nobody sent: " << request.body;
    } else {
      EXPECT_EQ(body, expected->second);
    }
  }
  for (const auto& [unique_id, body] : expected_alarms) {
    EXPECT_EQ(posted[unique_id], 1) << unique_id;
  }
  EXPECT_EQ(kicks, expected_kicks);

  std::size_t refused = 0;
  for (const auto& [unique_id, body] : expected_alarms) {
    if (verdict(unique_id).status >= 400) ++refused;
  }
  // The load is only a fault test if the back end really refused a share of it.
  EXPECT_GT(refused, expected_alarms.size() / 20);

  // The service still serves a newcomer.
  e2e::PeerSocket fresh(service.port());
  ASSERT_TRUE(fresh.connected());
  auto after = alarm_segment(7, 1, 'T', "after the soak");
  ASSERT_EQ(verdict("7after_the_soak").status, 200);
  ASSERT_TRUE(fresh.send(after + "\r"));
  EXPECT_EQ(fresh.read(3, reply_limit), "OK\r");

  EXPECT_EQ(service.count_records("INFO tessarune::app - New client ("), clients + 1);
  // Refusals are the back end's answers, not the service's errors: nothing here is one.
  EXPECT_EQ(service.count_records("ERROR "), 0u) << service.log_text().substr(0, 4000);
  auto ended = service.stop();
  ASSERT_TRUE(ended.has_value()) << "tessarune did not stop";
  EXPECT_EQ(ended->text(), "exit 0");
}

}  // namespace
}  // namespace tessarune::soak
