/*
 * Drives sync_definitions and update_definitions against a recording HTTP server and checks which
 * requests reach the back end, in what order, and what is logged, returned and published. The
 * first group builds a model in memory, scripts the two list answers and compares the recorded
 * requests with an expected sequence. The second group goes through a definitions file: the
 * fixture's update() runs the coroutine to its end, and the published model and the requests are
 * then inspected. State shared between updates of one test sits in the fixture and in FakeBackEnd,
 * so clearing the recorded requests between updates matters.
 */
#include "service/zefdef.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>

#include "restapi/restclient.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"

namespace tessarune::service {
namespace {

namespace fs = std::filesystem;
using testing::RecordingServer;

// Log target under which the synchronisation is expected to write; it is compared with captured
// records and also used to filter them, so it has to match the service's own target exactly.
constexpr const char* sync_target = "tessarune::service::zefdef";

// Plain aggregate, so that tests can write a location as {1, "Hall"}. The name is an unowned
// pointer and is meant for string literals.
struct Loc {
  std::uint32_t id;
  const char* name;
};
// Location first, then the category's own number: the same order as the key pair built in model().
struct Cat {
  std::uint32_t location_id;
  std::uint32_t id;
  const char* name;
};

// Builds a configuration directly, without XML. Identifiers go both into the map key and into the
// value, so the two cannot disagree. A repeated identifier overwrites the earlier entry.
zefdef::ZefConfig model(std::initializer_list<Loc> locations,
                        std::initializer_list<Cat> categories) {
  zefdef::ZefConfig config;
  for (const auto& l : locations) config.locations[l.id] = zefdef::ZefLocation{l.id, l.name};
  for (const auto& c : categories) {
    // The trailing 0 is the same for each category; the expected request bodies carry just
    // location, name and topic.
    config.categories[{c.location_id, c.id}] = zefdef::ZefCategory{c.location_id, c.id, c.name, 0};
  }
  return config;
}

// "METHOD path body" for every request, body left out when empty.
std::vector<std::string> summary(const RecordingServer& server) {
  // Keeps the order in which the server recorded the requests, so comparing two summaries checks
  // order as well as content, and a surplus request fails just as a missing one does.
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  return out;
}

// Sets status and body alone; whatever else a Reply holds keeps its default.
testing::Reply reply(int status, std::string body = "") {
  testing::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One row of the request table. The requests column is the complete expected sequence, the two
// lists included, not just the changes.
struct SyncCase {
  const char* name;
  zefdef::ZefConfig config;
  std::string locations;   // the back end's "/Locations" answer
  std::string categories;  // the back end's "/Categories" answer
  std::vector<std::string> requests;
};

// The order is part of the contract: locations are listed before categories, which is also why a
// failing location list leaves one recorded request and a failing category list two.
const std::string get_both[] = {"GET /Locations", "GET /Categories"};

// Puts the two list requests before the given changes. An empty list therefore means that the back
// end was read and nothing was altered.
std::vector<std::string> after_lists(std::initializer_list<std::string> changes) {
  std::vector<std::string> out(std::begin(get_both), std::end(get_both));
  out.insert(out.end(), changes);
  return out;
}

// Covers the comparison of model and back end. A changed name gives a PUT, a record missing from
// the model a DELETE, and one missing at the back end a POST.
TEST(SyncDefinitions, RequestSequences) {
  // Two rows rest on number limits. 4294967296 is 2^32, one more than a 32-bit identifier can
  // hold, so that location is skipped. Topic "-2" is no unsigned number either, so it does not
  // count as topic 2, and the model's category 2 is posted as new.
  const SyncCase cases[] = {
      {"equal: only the two lists", model({{1, "Hall"}}, {{1, 1, "Door"}}),
       R"({"locations":[{"custom_id":"1","name":"Hall"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"Door"}]})", after_lists({})},
      {"location renamed; its categories untouched", model({{1, "New"}}, {{1, 1, "Door"}}),
       R"({"locations":[{"custom_id":"1","name":"Old"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"Door"}]})",
       after_lists({R"(PUT /Locations/CustomId/1 {"custom_id":"1","name":"New"})"})},
      {"location removed with its alarms: one delete, none for its categories",
       model({{1, "Hall"}}, {{1, 1, "Door"}}),
       R"({"locations":[{"custom_id":"1","name":"Hall"},{"custom_id":"2","name":"Gone"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"Door"},
                         {"location_custom_id":"2","topic":"1","name":"a"},
                         {"location_custom_id":"2","topic":"2","name":"b"}]})",
       after_lists({"DELETE /Locations/CustomId/2"})},
      {"alarm removed from a location that stays", model({{1, "Hall"}}, {{1, 1, "Door"}}),
       R"({"locations":[{"custom_id":"1","name":"Hall"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"Door"},
                         {"location_custom_id":"1","topic":"2","name":"Window"}]})",
       after_lists({"DELETE /Categories/Locations/CustomId/1/Topic/2"})},
      {"new location with two alarms: location first, alarms in numeric order",
       model({{5, "Five"}}, {{5, 10, "Ten"}, {5, 9, "Nine"}}), R"({"locations":[]})",
       R"({"categories":[]})",
       after_lists({R"(POST /Locations {"custom_id":"5","name":"Five"})",
                    R"(POST /Categories {"location_custom_id":"5","name":"Nine","topic":"9"})",
                    R"(POST /Categories {"location_custom_id":"5","name":"Ten","topic":"10"})"})},
      {"empty model: every location, and categories of locations not deleted", zefdef::ZefConfig{},
       R"({"locations":[{"custom_id":"2","name":"B"},{"custom_id":"1","name":"A"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"x"},
                         {"location_custom_id":"3","topic":"1","name":"y"}]})",
       after_lists({"DELETE /Locations/CustomId/1", "DELETE /Locations/CustomId/2",
                    "DELETE /Categories/Locations/CustomId/3/Topic/1"})},
      {"deletions, updates, creations; locations before categories",
       model({{1, "A2"}, {3, "Cc"}}, {{1, 1, "x2"}, {3, 1, "y"}}),
       R"({"locations":[{"custom_id":"1","name":"A"},{"custom_id":"2","name":"B"}]})",
       R"({"categories":[{"location_custom_id":"1","topic":"1","name":"x"},
                         {"location_custom_id":"1","topic":"5","name":"z"},
                         {"location_custom_id":"2","topic":"1","name":"w"}]})",
       after_lists(
           {"DELETE /Locations/CustomId/2",
            R"(PUT /Locations/CustomId/1 {"custom_id":"1","name":"A2"})",
            R"(POST /Locations {"custom_id":"3","name":"Cc"})",
            "DELETE /Categories/Locations/CustomId/1/Topic/5",
            R"(PUT /Categories/Locations/CustomId/1/Topic/1 {"location_custom_id":"1","name":"x2","topic":"1"})",
            R"(POST /Categories {"location_custom_id":"3","name":"y","topic":"1"})"})},
      {"a name that preparation changes is put every time", model({{1, "A"}}, {}),
       R"({"locations":[{"custom_id":"1","name":"Undefined name"}]})", R"({"categories":[]})",
       after_lists({R"(PUT /Locations/CustomId/1 {"custom_id":"1","name":"Undefined name"})"})},
      {"+7 and 007 read as 7, the later record counts, requests carry 7",
       model({{7, "Seven"}}, {{7, 3, "Three"}}),
       R"({"locations":[{"custom_id":"007","name":"Seven"},{"custom_id":"+7","name":"Old"}]})",
       R"({"categories":[{"location_custom_id":"+7","topic":"003","name":"Old"}]})",
       after_lists(
           {R"(PUT /Locations/CustomId/7 {"custom_id":"7","name":"Seven"})",
            R"(PUT /Categories/Locations/CustomId/7/Topic/3 {"location_custom_id":"7","name":"Three","topic":"3"})"})},
      {"unusable identifiers among valid ones are left alone",
       model({{1, "A"}}, {{1, 1, "a"}, {1, 2, "b"}}),
       R"({"locations":[{"custom_id":"abc","name":"Hall"},{"custom_id":"1","name":"A"},
                        {"custom_id":"4294967296","name":"Big"}]})",
       R"({"categories":[{"location_custom_id":"abc","topic":"1","name":"x"},
                         {"location_custom_id":"1","topic":"-2","name":"b"},
                         {"location_custom_id":"1","topic":"1","name":"a"}]})",
       after_lists({R"(POST /Categories {"location_custom_id":"1","name":"b","topic":"2"})"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the requests of one row out of the next one's summary.
    RecordingServer server;
    server.answer_locations(c.locations);
    server.answer_categories(c.categories);
    restapi::RestClient client(server.url(), "token");
    auto synced = testing::run_task(sync_definitions(client, c.config));
    // A fatal assertion leaves the whole test function, so rows after a failed synchronisation do
    // not run; a wrong request sequence is non-fatal and lets the loop go on.
    ASSERT_TRUE(synced) << synced.error().text;
    EXPECT_EQ(summary(server), c.requests);
  }
}

// Three changes are due: location 1 is renamed (PUT), topic 2 is not in the model (DELETE), topic
// 3 is new (POST). The last two are made to fail. With two skipped records and two log lines per
// change, that gives 2 + 3 * 2 = 8 lines.
TEST(SyncDefinitions, LogsEveryRequestAndWarnsOnceForEachUnusableRecord) {
  RecordingServer server;
  server.answer_locations(
      R"({"locations":[{"custom_id":"abc","name":"Hall"},{"custom_id":"1","name":"Old"}]})");
  server.answer_categories(
      R"({"categories":[{"location_custom_id":"1","topic":"","name":"x"},
                        {"location_custom_id":"1","topic":"2","name":"b"}]})");
  // Used for the scripted reply and again in the expected error texts, so the failing request and
  // the reported one stay the same.
  const std::string delete_path = "/Categories/Locations/CustomId/1/Topic/2";
  server.set_reply("DELETE", delete_path, reply(500, "broken"));
  server.set_reply("POST", "/Categories", reply(400, "no"));
  restapi::RestClient client(server.url(), "token");
  testing::LogCapture cap;

  auto synced = testing::run_task(sync_definitions(client, model({{1, "New"}}, {{1, 3, "c"}})));
  // Every request is made, and the update as a whole fails with the count and the first failure.
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind, UpdateError::Kind::Requests);
  // The 500 on the deletion is what makes a retry worthwhile; a refusal with 400 alone would not.
  EXPECT_TRUE(synced.error().worth_retrying());
  EXPECT_EQ(synced.error().text, "2 of 3 back-end requests failed, the first: " + server.url() +
                                     delete_path + ": status code 500");

  auto records = cap.records();
  std::vector<std::string> lines;
  for (const auto& r : records) {
    EXPECT_EQ(r.target, sync_target);
    lines.push_back(r.message);
    // Derives the level from the wording: skipped records warn, failures are errors, and the
    // announcements and successes are info. Rewording a log message can therefore break this check
    // too.
    auto expected_level = r.message.starts_with("Skipping")                ? spdlog::level::warn
                          : r.message.find("failure") != std::string::npos ? spdlog::level::err
                                                                           : spdlog::level::info;
    EXPECT_EQ(r.level, expected_level) << r.message;
  }
  // Has to be fatal, because the lines are indexed up to 7 below.
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  // Both skip warnings come before the first request line, so unusable records are reported before
  // any change is sent.
  EXPECT_EQ(
      lines[0],
      R"(Skipping back-end location with an unusable identifier: Location { custom_id: "abc", name: "Hall" })");
  EXPECT_EQ(
      lines[1],
      R"(Skipping back-end category with an unusable identifier: Category { location_custom_id: "1", topic: "", name: "x" })");
  EXPECT_EQ(lines[2], R"(Rest API put Location { custom_id: "1", name: "New" })");
  EXPECT_EQ(lines[3], "Rest API put success");
  // The name "b" comes from the back end's list: the model has no topic 2 from which to take one.
  EXPECT_EQ(lines[4],
            R"(Rest API delete Category { location_custom_id: "1", topic: "2", name: "b" })");
  EXPECT_EQ(lines[5],
            "Rest API delete failure: " + server.url() + delete_path + ": status code 500");
  EXPECT_EQ(lines[6],
            R"(Rest API post Category { location_custom_id: "1", topic: "3", name: "c" })");
  // A failed post shows the error's debug form, which names its kind.
  EXPECT_TRUE(lines[7].starts_with("Rest API post failure: Status(400, ")) << lines[7];
}

// Each request that gets no answer blocks every connection for the call's whole time limit, and a
// failed mirror is tried again and again: one such request must end the attempt.
TEST(SyncDefinitions, ARequestWithoutAnAnswerEndsTheMirror) {
  // A short limit: the service's 5 s would end the mirror the same way.
  static constexpr std::chrono::milliseconds call_limit{500};
  RecordingServer server;
  // The lambda needs no capture because call_limit is static. The lists are answered at once, so
  // the first creation is the request that hangs.
  server.set_handler([](const testing::RecordedRequest& request) {
    if (request.method == "GET") {
      return reply(200,
                   request.path == "/Locations" ? R"({"locations":[]})" : R"({"categories":[]})");
    }
    // Sleeps 500 ms + 500 ms = 1 s, twice the client's limit, so the client has given up well
    // before this reply is written.
    std::this_thread::sleep_for(call_limit + std::chrono::milliseconds(500));  // past the limit
    return reply(200);
  });
  restapi::RestClient client(server.url(), "token", {}, call_limit);
  auto synced = testing::run_task(sync_definitions(
      client, model({{1, "Hal"}, {2, "Kantoor"}}, {{1, 1, "Brand"}, {2, 1, "Deur"}})));
  ASSERT_FALSE(synced);
  // Running into the time limit is reported as a request failure, not as a kind of its own.
  EXPECT_EQ(synced.error().kind, UpdateError::Kind::Requests);
  // The count covers the requests that were sent: one sent, one failed. Those held back are
  // reported separately at the end of the text.
  EXPECT_TRUE(synced.error().text.starts_with(
      "1 of 1 back-end requests failed, the first: " + server.url() + "/Locations: Network Error"))
      << synced.error().text;
  // Two locations and two categories make four creations; one was sent, which leaves three.
  EXPECT_TRUE(synced.error().text.ends_with("; 3 more not sent: the back end did not answer"))
      << synced.error().text;
  // The server records a request even though its answer came too late, so the hanging POST shows
  // up here and nothing after it.
  EXPECT_EQ(summary(server), after_lists({R"(POST /Locations {"custom_id":"1","name":"Hal"})"}));
}

// A service asked to stop must not wait for a whole mirror, one held request after the other:
// the stop is looked at between two requests, whichever of them it came during.
TEST(SyncDefinitions, AStopEndsTheMirrorBetweenTwoRequests) {
  // The text and the requests are checked together, so the reported count has to agree with what
  // the server saw.
  struct StopCase {
    const char* name;
    std::string raised_during;  // "METHOD path" of the request during which the stop comes
    std::string text;
    std::vector<std::string> requests;
  };
  // The model needs four creations. A stop during the first list ends before the second list and
  // before the changes are counted, hence the text without numbers; a stop during the first
  // creation gives "1 of 4".
  const StopCase cases[] = {
      {"during a list", "GET /Locations", "no back-end request made", {"GET /Locations"}},
      {"during a failed creation", "POST /Locations",
       "1 of 4 back-end requests made; 1 of them failed",
       after_lists({R"(POST /Locations {"custom_id":"1","name":"Hal"})"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a raised stop does not reach the next one. Declared before the
    // server because the handler refers to the sender, which must outlive it.
    auto [sender, receiver] = stop_signal::make_stop_signal();
    RecordingServer server;
    server.set_handler([&](const testing::RecordedRequest& request) {
      // Raised before the reply is returned, so the stop is already set when the client receives
      // its answer and next looks between two requests. Raising it afterwards would make the
      // outcome depend on timing.
      if (request.method + " " + request.path == c.raised_during) sender.raise();
      // Lets the creation fail as well, to show that the stop takes precedence over the failure.
      if (request.method == "POST") return reply(500);
      return reply(200,
                   request.path == "/Locations" ? R"({"locations":[]})" : R"({"categories":[]})");
    });
    restapi::RestClient client(server.url(), "token");
    auto synced = testing::run_task(sync_definitions(
        client, model({{1, "Hal"}, {2, "Kantoor"}}, {{1, 1, "Brand"}, {2, 1, "Deur"}}),
        receiver.flag()));
    ASSERT_FALSE(synced);
    // A stop outranks the failed request: the kind is Stopped, and no retry is wanted although a
    // 500 would otherwise justify one.
    EXPECT_EQ(synced.error().kind, UpdateError::Kind::Stopped);
    EXPECT_FALSE(synced.error().worth_retrying());
    EXPECT_EQ(synced.error().text, c.text);
    EXPECT_EQ(summary(server), c.requests);
  }
}

// A mirror whose requests the back end refused for good (400) was repeated at every retry, for
// ever. Only failures that may pass by themselves make the update worth trying again.
TEST(SyncDefinitions, OnlyFailuresThatMayPassAreWorthRetrying) {
  // One location and one category are missing at the back end, so each row scripts the answers to
  // exactly two POSTs.
  struct Case {
    const char* name;
    int location_status;
    int category_status;
    bool retried;
  };
  // The second row also shows that a refused location does not end the mirror: the verdict depends
  // on the 503, which comes from the category's POST after the location's 400.
  const Case cases[] = {
      {"all refused for good", 400, 422, false},
      {"one unavailable among the refused", 400, 503, true},
      {"too many requests", 429, 201, true},
      {"request timeout", 201, 408, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.answer_locations(R"({"locations":[]})");
    server.answer_categories(R"({"categories":[]})");
    server.set_reply("POST", "/Locations", reply(c.location_status));
    server.set_reply("POST", "/Categories", reply(c.category_status));
    restapi::RestClient client(server.url(), "token");
    auto synced = testing::run_task(sync_definitions(client, model({{1, "A"}}, {{1, 1, "a"}})));
    ASSERT_FALSE(synced);
    // The kind is the same in each row, so the decision to retry has to come from the status
    // codes.
    EXPECT_EQ(synced.error().kind, UpdateError::Kind::Requests);
    EXPECT_EQ(synced.error().worth_retrying(), c.retried);
  }
}

// The model holds a location and a category that the back end lacks, so changes would follow if a
// failed list were taken for an empty one.
TEST(SyncDefinitions, ListFailuresStopBeforeAnyChange) {
  struct ListCase {
    const char* name;
    int locations_status;
    int categories_status;
    std::string prefix;
    // Total number of requests received, lists included: 1 means that the categories were not even
    // asked for, 2 that no change followed.
    std::size_t requests;
  };
  const ListCase cases[] = {
      {"locations", 503, 200, "Failed to get locations: ", 1},
      {"categories", 200, 500, "Failed to get categories: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    // The body is a valid list even when the status is a failure, so the status alone must cause
    // the rejection.
    server.set_reply("GET", "/Locations", reply(c.locations_status, R"({"locations":[]})"));
    server.set_reply("GET", "/Categories", reply(c.categories_status, R"({"categories":[]})"));
    restapi::RestClient client(server.url(), "token");
    auto synced = testing::run_task(sync_definitions(client, model({{1, "A"}}, {{1, 1, "a"}})));
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, UpdateError::Kind::List);
    EXPECT_TRUE(synced.error().text.starts_with(c.prefix)) << synced.error().text;
    EXPECT_NE(synced.error().text.find("status code"), std::string::npos) << synced.error().text;
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// A back end that keeps what it is told, so that a second synchronisation sees the first's work.
class FakeBackEnd {
 public:
  // The handler keeps a raw pointer to this object, so the object must stay where it is and take
  // the handler away before it goes.
  explicit FakeBackEnd(RecordingServer& server) : server_(server) {
    server.set_handler([this](const testing::RecordedRequest& r) { return answer(r); });
  }
  // Every call was answered before this goes, but only through a socket, which the thread
  // sanitizer cannot see: taking the lock shows it that the server's last answer came first.
  ~FakeBackEnd() {
    // Removed first, so that no later request is routed to an object being destroyed.
    server_.set_handler(nullptr);
    std::lock_guard lock(mutex_);
  }
  // A copy would not be the one the handler points to, yet its destructor would remove the
  // original's handler.
  FakeBackEnd(const FakeBackEnd&) = delete;
  FakeBackEnd& operator=(const FakeBackEnd&) = delete;

 private:
  // Runs under the lock from start to end, so each request sees and leaves both maps in a
  // consistent state. The exact paths for listing and creating are tested first, then the prefixes
  // for single records.
  testing::Reply answer(const testing::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string category_prefix = "/Categories/Locations/CustomId/";
    const std::string location_prefix = "/Locations/CustomId/";
    if (r.method == "GET" && r.path == "/Locations") {
      nlohmann::json list = nlohmann::json::array();
      // Identifiers are kept as the strings received and are sent back as strings, the form in
      // which the service reads them.
      for (const auto& [id, name] : locations_) list.push_back({{"custom_id", id}, {"name", name}});
      return reply(200, nlohmann::json{{"locations", list}}.dump());
    }
    if (r.method == "GET" && r.path == "/Categories") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [key, name] : categories_) {
        list.push_back({{"location_custom_id", key.first}, {"topic", key.second}, {"name", name}});
      }
      return reply(200, nlohmann::json{{"categories", list}}.dump());
    }
    if (r.method == "POST" && r.path == "/Locations") {
      auto body = nlohmann::json::parse(r.body);
      // A second creation with the same identifier replaces the name and is not refused.
      locations_[body["custom_id"].get<std::string>()] = body["name"].get<std::string>();
      return reply(201);
    }
    if (r.method == "POST" && r.path == "/Categories") {
      auto body = nlohmann::json::parse(r.body);
      categories_[{body["location_custom_id"].get<std::string>(),
                   body["topic"].get<std::string>()}] = body["name"].get<std::string>();
      return reply(201);
    }
    // Category paths contain this text too, but they begin with "/Categories", so a test at the
    // start of the path keeps the two apart.
    if (r.path.starts_with(location_prefix)) {
      auto id = r.path.substr(location_prefix.size());
      if (r.method == "DELETE") {
        locations_.erase(id);
        // Deleting a location takes its categories along. The synchronisation counts on this: it
        // sends one DELETE for the location and none for its categories.
        std::erase_if(categories_, [&](const auto& entry) { return entry.first.first == id; });
      } else {
        // Any method other than DELETE is treated as an update here, and an unknown identifier is
        // created.
        locations_[id] = nlohmann::json::parse(r.body)["name"].get<std::string>();
      }
      return reply(200);
    }
    if (r.path.starts_with(category_prefix)) {
      auto rest = r.path.substr(category_prefix.size());
      auto slash = rest.find("/Topic/");
      // 7 is the length of "/Topic/". For a rest of "12/Topic/3" the separator is found at 2,
      // which gives the key {"12", "3"}.
      std::pair key{rest.substr(0, slash), rest.substr(slash + 7)};
      if (r.method == "DELETE") {
        categories_.erase(key);
      } else {
        categories_[key] = nlohmann::json::parse(r.body)["name"].get<std::string>();
      }
      return reply(200);
    }
    // An unexpected path fails visibly as a 404 and does not pass for a success.
    return reply(404);
  }

  // Not owned; the server has to outlive this object, since the destructor still calls it.
  RecordingServer& server_;
  // Guards both maps.
  std::mutex mutex_;
  std::map<std::string, std::string> locations_;
  // Keyed by location identifier and topic, which together identify a category.
  std::map<std::pair<std::string, std::string>, std::string> categories_;
};

// Holds what several updates of one test share: the file path, the server, the client and the
// published definitions. The order of the members matters, because the client is built from the
// server's address.
class UpdateDefinitions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "zefdef.xml").string();
  }

  // Replaces the earlier content. The temporary stream is closed at the end of the statement, so
  // the file is complete before an update reads it; binary mode keeps the bytes as given.
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }

  // Runs one update to completion on an event loop of its own and hands back its result, so tests
  // can call it like an ordinary function.
  tl::expected<void, UpdateError> update() {
    asio::io_context io;
    // Empty until the coroutine completes, which tells an unfinished update from one that failed.
    std::optional<tl::expected<void, UpdateError>> result;
    asio::co_spawn(io, update_definitions(path_, definitions_, client_, pool_.get_executor()),
                   [&](std::exception_ptr e, tl::expected<void, UpdateError> r) {
                     // Rethrown out of the completion handler, an exception leaves run_for and
                     // surfaces in the test.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    // Returns as soon as the work is done; the 30 seconds only bound an update that hangs.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(result.has_value()) << "the update did not finish";
    // After a timeout the caller still gets an error value, so its own assertions can run without
    // reading an empty optional.
    return result.value_or(tl::make_unexpected(UpdateError{"did not finish"}));
  }

  asio::thread_pool pool_{1};
  testing::TempDir tmp_;
  fs::path dir_;
  std::string path_;
  RecordingServer server_;
  std::shared_ptr<restapi::RestClient> client_ =
      std::make_shared<restapi::RestClient>(server_.url(), "token");
  // Lives as long as the test, so a second update starts from what the first one published.
  SharedDefinitions definitions_ = make_shared_definitions();
};

// Three updates in a row: the first fills an empty back end, the second reads the same file and
// changes nothing, the third sends just the differences.
TEST_F(UpdateDefinitions, StartUpMirrorsTheFileAndLaterUpdatesFindNothingToDo) {
  FakeBackEnd back_end(server_);
  write(
      R"(<ZefDefs><Location Code="12" Name="Hall"><Alarm Code="3" Name="Door"/></Location></ZefDefs>)");
  testing::LogCapture cap;
  ASSERT_TRUE(update());

  // Location 9999 and its two alarms are not in the file; the update adds them itself, and they
  // are mirrored like the rest. For a document without locations nothing is added, as the last
  // part of the next test shows.
  auto expected =
      model({{12, "Hall"}, {9999, "ZEF VX"}}, {{12, 3, "Door"},
                                               {9999, 8, "Connection to VX-server lost"},
                                               {9999, 9, "Unassigned alarms in ZEF-VX"}});
  // Both models are compared as text, so a mismatch prints them in full.
  EXPECT_EQ(zefdef::dump(*definitions_->current()), zefdef::dump(expected));
  auto lines = cap.messages(sync_target);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "new zefdefs: " + zefdef::dump(expected));
  EXPECT_EQ(
      summary(server_),
      after_lists(
          {R"(POST /Locations {"custom_id":"12","name":"Hall"})",
           R"(POST /Locations {"custom_id":"9999","name":"ZEF VX"})",
           R"(POST /Categories {"location_custom_id":"12","name":"Door","topic":"3"})",
           R"(POST /Categories {"location_custom_id":"9999","name":"Connection to VX-server lost","topic":"8"})",
           R"(POST /Categories {"location_custom_id":"9999","name":"Unassigned alarms in ZEF-VX","topic":"9"})"}));

  // Empties the server's record of requests; the fake back end's maps are separate and keep the
  // mirrored definitions.
  server_.clear();
  ASSERT_TRUE(update());
  EXPECT_EQ(summary(server_), after_lists({}));

  // The second update synchronises against the back end as the first left it.
  server_.clear();
  // Renames location 12 and drops its alarm. Location 9999 is still added to the model, so no
  // deletion is expected for it.
  write(R"(<ZefDefs><Location Code="12" Name="Lobby"/></ZefDefs>)");
  ASSERT_TRUE(update());
  EXPECT_EQ(summary(server_),
            after_lists({R"(PUT /Locations/CustomId/12 {"custom_id":"12","name":"Lobby"})",
                         "DELETE /Categories/Locations/CustomId/12/Topic/3"}));
}

// Goes through failures in the order in which an update can meet them: reading the file, parsing
// it, its size, and then the back end. The first three must leave the old model in force; the last
// comes after publication.
TEST_F(UpdateDefinitions, FailuresKeepOrPublishTheModelAsTheyShould) {
  // Differs from the content of each file below, so a model that was kept can be told from one
  // that was replaced.
  const auto before = model({{1, "Before"}}, {});
  // Returns a copy of the model in force at the time of the call.
  auto published = [&] { return *definitions_->current(); };
  // Restores the baseline before each part, so that one part's outcome cannot hide the next one's.
  auto reset = [&] {
    definitions_->publish(std::make_shared<const zefdef::ZefConfig>(before));
    server_.clear();
  };

  // Missing file: nothing published, the back end never asked.
  reset();
  // Has to come before the first write(), while the temporary directory still lacks the file.
  auto missing = update();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "The file '" + path_ + "' could not be found");
  EXPECT_FALSE(missing.error().worth_retrying());  // only a change of the file can mend it
  EXPECT_EQ(zefdef::dump(published()), zefdef::dump(before));
  EXPECT_TRUE(server_.requests().empty());

  // Invalid document: likewise.
  reset();
  write("<ZefDefs><Location Code=\"x\" Name=\"a\"/></ZefDefs>");
  auto invalid = update();
  ASSERT_FALSE(invalid);
  // The text up to and including the Location tag is 38 characters long, so column 39 is the
  // position just after "/>".
  EXPECT_EQ(
      invalid.error().text,
      "Invalid XML detected: invalid value \"x\" for field `Code`, expected an unsigned 32-bit "
      "integer at line 1 column 39");
  EXPECT_FALSE(invalid.error().worth_retrying());
  EXPECT_EQ(zefdef::dump(published()), zefdef::dump(before));
  EXPECT_TRUE(server_.requests().empty());

  // A file past the limit (an operator's 35 MB export took 788 MB and held every alarm 5 s while
  // it was parsed): refused unparsed, the model in force stays.
  reset();
  {
    // The enclosing block closes the stream, so the whole file is on disk before the update and
    // file_size look at it.
    std::ofstream file(path_, std::ios::binary);
    file << "<ZefDefs><Location Code='1' Name='Big'/><!--";
    // The padding alone equals the limit of 4 * 1024 * 1024 = 4194304 bytes; the 57 bytes of
    // markup around it push the file over. It sits in a comment of an otherwise valid document, so
    // size is the one reason to refuse it.
    file << std::string(zefdef::max_definitions_bytes, ' ') << "--></ZefDefs>";
  }
  auto big = update();
  ASSERT_FALSE(big);
  // The limit is written out here while the padding uses the constant, so changing the constant
  // means changing this text as well.
  EXPECT_EQ(big.error().text, "The file '" + path_ + "' is " +
                                  std::to_string(fs::file_size(path_)) +
                                  " bytes, over the limit of 4194304 bytes for a definitions file");
  EXPECT_FALSE(big.error().worth_retrying());
  EXPECT_EQ(zefdef::dump(published()), zefdef::dump(before));
  EXPECT_TRUE(server_.requests().empty());

  // The back end cannot list: the new model stands all the same.
  reset();
  write("<ZefDefs/>");
  // Fails the first back-end request, after the file has been read and accepted.
  server_.set_reply("GET", "/Locations", reply(500));
  auto unlisted = update();
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().text.starts_with("Failed to get locations: "));
  // Unlike the file errors above, this one may pass without anybody changing the file.
  EXPECT_TRUE(unlisted.error().worth_retrying());
  // An empty document gives an empty model, and it replaces "Before" although the mirror failed:
  // publication does not wait for the back end.
  EXPECT_EQ(zefdef::dump(published()), zefdef::dump(zefdef::ZefConfig{}));
}

}  // namespace
}  // namespace tessarune::service
