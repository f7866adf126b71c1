/*
 * Checks how stored group alarms survive a restart, from the JSON text up to the running alarm
 * service. The first tests turn a GroupMap into text and back, the next ones load and save through
 * GroupStateFile in a temporary directory, and the last ones put AlarmService in front of a
 * loopback server and read the file after each call. Log lines are part of what is checked, so a
 * LogCapture has to exist before the call whose lines a test wants to see. Time in the
 * write-failure test comes from a clock moved by hand, so nothing there waits.
 */
#include "service/group_state.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"

namespace tessarune::service {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr auto active = AlarmKind::Active;
constexpr auto general = AlarmKind::General;
constexpr auto recover = AlarmKind::Recover;

// The location and category numbers go into both halves of the entry, the alarm and the category
// it was stored with. For example stored(12, 4, "A") gives the alarm {12, 4, active, "A"} beside
// the category {12, 4, "Liftalarm", 30}.
AlarmInfo stored(std::uint32_t location, std::uint32_t category, std::string message,
                 std::string name = "Liftalarm") {
  return {{location, category, active, std::move(message)},
          {location, category, std::move(name), 30}};
}

// Opened in binary so that comparisons see the exact bytes on disk. A file that cannot be opened
// yields an empty string instead of an error, so a test that cares about the difference has to
// check fs::exists as well.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  // Directory iteration has no fixed order, so callers compare an empty list, a single name, or a
  // set of contents, not a sequence.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST(GroupState, TextRoundTripsAndIsTheSameForTheSameStore) {
  GroupMap groups;
  // A key the definitions may no longer hold, texts that need escaping, the largest numbers.
  groups[{20, 9}] = {stored(20, 9, "Deur caf\xC3\xA9 \"achter\"\n"), stored(20, 9, "", "")};
  // Two equal entries under one key must both come back, in order: the list is a history of
  // alarms, not a set.
  groups[{12, 4}] = {stored(12, 4, "Zone 1"), stored(12, 4, "Zone 1"), stored(12, 4, "Zone 2")};
  // 4294967295 is the largest 32-bit unsigned value; going through a signed 32-bit number on the
  // way would lose it.
  groups[{4294967295u, 4294967295u}] = {stored(4294967295u, 4294967295u, "x")};
  groups[{12, 4}][1].alarm.alarm_kind = general;  // whatever a hand edit left is kept as it is

  const auto text = group_state_text(groups);
  auto back = parse_group_state(text);
  // The assertion ends the test on a parse error, which keeps the dereference below from touching
  // a result that holds no value.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, groups);

  // Built in another order, the store gives the same bytes; the version leads.
  GroupMap reordered;
  // The same three keys go in with the largest first, so equal text means that the output depends
  // on the contents and not on the order of insertion.
  reordered[{4294967295u, 4294967295u}] = groups.at({4294967295u, 4294967295u});
  reordered[{12, 4}] = groups.at({12, 4});
  reordered[{20, 9}] = groups.at({20, 9});
  EXPECT_EQ(group_state_text(reordered), text);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"groups\": [")) << text;

  // An empty list is not written, and the empty store is a valid file.
  GroupMap with_empty = groups;
  // Indexing alone creates the key {1, 1} with an empty list, so the two maps differ while their
  // text must not.
  with_empty[{1, 1}];
  EXPECT_EQ(group_state_text(with_empty), text);
  auto empty = parse_group_state(group_state_text({}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(GroupState, FileRoundTripsAndMissingFileIsAnEmptyStore) {
  TempDir dir;
  const auto path = dir.file("state/state.json");
  LogCapture log;
  GroupStateFile file(path);
  EXPECT_TRUE(file.load().empty());
  EXPECT_TRUE(log.contains("No state file " + path + " yet: starting with no stored group alarms"));
  EXPECT_FALSE(fs::exists(path));  // loading writes nothing
  // It is load that makes the parent directory. Saving does not: the tests with a "missing"
  // directory never call load and count on save failing there.
  EXPECT_TRUE(fs::is_directory(dir.path() / "state"));

  GroupMap groups;
  groups[{12, 4}] = {stored(12, 4, "A"), stored(12, 4, "B")};
  groups[{77, 1}] = {stored(77, 1, "")};
  ASSERT_TRUE(file.save(groups));
  EXPECT_EQ(read(path), group_state_text(groups));
  // A save must leave no "state.json.tmp..." file beside the finished one.
  EXPECT_EQ(files_starting(dir.path() / "state", "state.json.tmp"), std::vector<std::string>{});

  // Cleared so that the comparison below sees the lines of the second load alone. The 3 in that
  // line counts alarms, two under {12, 4} and one under {77, 1}, not the two groups.
  log.clear();
  EXPECT_EQ(GroupStateFile(path).load(), groups);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Loaded 3 stored group alarms from " + path});
}

TEST(GroupState, LoadKeepsEntriesAndSkipsMembersItDoesNotKnow) {
  TempDir dir;
  const auto path = dir.write("state.json", R"({"version": 1, "written_by": "an operator",
    "groups": [
      {"location_id": 77, "category_id": 9, "note": "gone from zefdef.xml", "alarms": [
        {"location_id": 77, "category_id": 9, "alarm_kind": "Active", "message": "Oud",
         "category": {"location_id": 77, "id": 9, "name": "Weg", "group_delay": 5, "x": []}}]},
      {"location_id": 1, "category_id": 2, "alarms": []}]})");
  // One group is expected out of the two in the file. The members "written_by", "note" and "x" are
  // passed over, and {1, 2} disappears because its alarm list is empty.
  GroupMap expected;
  expected[{77, 9}] = {{{77, 9, active, "Oud"}, {77, 9, "Weg", 5}}};
  LogCapture log;
  EXPECT_EQ(GroupStateFile(path).load(), expected);
  // A line starting with "State file" would mean that the file had been rejected and moved aside.
  EXPECT_TRUE(log.starting_with("State file").empty());
}

// Each bad file: a WARN line with the reason, the file moved aside untouched, an empty store.
TEST(GroupState, BadFileIsMovedAsideWithItsReason) {
  GroupMap one;
  one[{12, 4}] = {stored(12, 4, "A")};
  const auto valid = group_state_text(one);
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // a part of the reason the line gives
  };
  // Each reason names the exact place in the document, such as groups[0].alarms[0].category.name.
  // In the "later version" case "groups" is a text too, so the expected reason holds only if the
  // version is checked before the layout. 4294967296 is one more than a 32-bit number can hold. An
  // empty file counts as bad, unlike a missing one, which is a normal first start.
  const Case cases[] = {
      {"nonsense", "alarm 12 4 actief\n", "syntax error"},
      {"empty", "", "unexpected end of input"},
      {"truncated", valid.substr(0, valid.size() / 2), "unexpected end of input"},
      {"not an object", "[1, 2]", "the file is not an object"},
      {"no version", R"({"groups": []})", "the file has no \"version\""},
      {"later version", R"({"version": 2, "groups": "a new layout"})",
       "version 2 is from a later release; this one reads version 1"},
      {"version as text", R"({"version": "1", "groups": []})", "version is not a whole number"},
      {"groups not a list", R"({"version": 1, "groups": {}})", "the file.groups is not a list"},
      {"number as text",
       R"({"version": 1, "groups": [{"location_id": "12", "category_id": 4, "alarms": []}]})",
       "groups[0].location_id is not a number from 0 to 4294967295"},
      {"number too large",
       R"({"version": 1, "groups": [{"location_id": 4294967296, "category_id": 4, "alarms": []}]})",
       "groups[0].location_id is not a number from 0 to 4294967295"},
      {"negative number",
       R"({"version": 1, "groups": [{"location_id": -1, "category_id": 4, "alarms": []}]})",
       "groups[0].location_id is not a number from 0 to 4294967295"},
      {"alarm without its category",
       R"({"version": 1, "groups": [{"location_id": 1, "category_id": 4, "alarms": [
          {"location_id": 1, "category_id": 4, "alarm_kind": "Active", "message": ""}]}]})",
       "groups[0].alarms[0] has no \"category\""},
      {"unknown kind",
       R"({"version": 1, "groups": [{"location_id": 1, "category_id": 4, "alarms": [
          {"location_id": 1, "category_id": 4, "alarm_kind": "Actief", "message": "",
           "category": {"location_id": 1, "id": 4, "name": "", "group_delay": 1}}]}]})",
       "groups[0].alarms[0].alarm_kind \"Actief\" is not Active, General or Recover"},
      {"name not a text",
       R"({"version": 1, "groups": [{"location_id": 1, "category_id": 4, "alarms": [
          {"location_id": 1, "category_id": 4, "alarm_kind": "Active", "message": "",
           "category": {"location_id": 1, "id": 4, "name": null, "group_delay": 1}}]}]})",
       "groups[0].alarms[0].category.name is not a text"},
      {"not UTF-8", "{\"version\": 1, \"groups\": [\"\xE9\"]}", "invalid string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that exactly one moved file can be found below.
    TempDir dir;
    const auto path = dir.write("state.json", c.content);
    LogCapture log;
    EXPECT_TRUE(GroupStateFile(path).load().empty());

    auto aside = files_starting(dir.path(), "state.json.bad.");
    ASSERT_EQ(aside.size(), 1u);
    // "state.json.bad.20261217T112233Z"
    const auto stamp = aside[0].substr(std::string("state.json.bad.").size());
    // Eight date digits, a "T" at index 8, six time digits and a "Z" make 16 characters.
    EXPECT_EQ(stamp.size(), 16u) << stamp;
    EXPECT_EQ(stamp[8], 'T');
    EXPECT_EQ(stamp.back(), 'Z');
    // Compared byte for byte, which also covers the case holding a byte that is not valid UTF-8:
    // the move must not convert or rewrite it.
    EXPECT_EQ(read(dir.path() / aside[0]), c.content);
    EXPECT_FALSE(fs::exists(path));

    const auto lines = log.starting_with("State file " + path + " could not be read (");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); moved it to " + dir.file(aside[0]) +
                                   " and started with no stored group alarms"))
        << lines[0];
    EXPECT_EQ(log.records().at(0).level, spdlog::level::warn);
    EXPECT_EQ(log.records().at(0).target, "tessarune::service::alarm");
  }
}

// The stamp in the name counts whole seconds and the two loads follow each other at once, so a
// name built from the stamp alone could repeat. Finding both contents proves that the second move
// did not overwrite the first.
TEST(GroupState, SecondBadFileGetsANameOfItsOwn) {
  TempDir dir;
  const auto path = dir.write("state.json", "first");
  EXPECT_TRUE(GroupStateFile(path).load().empty());
  dir.write("state.json", "second");
  EXPECT_TRUE(GroupStateFile(path).load().empty());
  std::set<std::string> contents;
  for (const auto& name : files_starting(dir.path(), "state.json.bad.")) {
    contents.insert(read(dir.path() / name));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

// A clock the test moves by hand.
struct ManualClock {
  // It starts an hour past the clock's epoch, so a default time point already lies more than a
  // minute back.
  GroupStateFile::Clock::time_point now{std::chrono::hours(1)};
};

// With the clock at 0, 59 and 60 seconds from the first failure, the count of error lines goes 1,
// 1, 2. The 59-second failure is still returned to the caller as false; only its log line is held
// back.
TEST(GroupState, FailingWritesLogOncePerMinuteUntilOneSucceeds) {
  TempDir dir;
  const auto path = dir.file("missing/state.json");
  ManualClock clock;
  // The lambda refers to the local clock, which is declared before the file and therefore outlives
  // it.
  GroupStateFile file(path, [&clock] { return clock.now; });
  GroupMap groups;
  groups[{12, 4}] = {stored(12, 4, "A")};
  LogCapture log;
  auto errors = [&log] { return log.starting_with("Failed to write state file ").size(); };

  EXPECT_FALSE(file.save(groups));
  ASSERT_EQ(errors(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("Failed to write state file " + path + ": "));
  // A line longer than its fixed beginning shows that a reason follows; the wording is left open
  // because it depends on the system.
  EXPECT_GT(log.messages()[0].size(), ("Failed to write state file " + path + ": ").size());
  EXPECT_EQ(log.records()[0].level, spdlog::level::err);
  clock.now += std::chrono::seconds(59);
  EXPECT_FALSE(file.save(groups));
  EXPECT_EQ(errors(), 1u);
  clock.now += std::chrono::seconds(1);
  EXPECT_FALSE(file.save(groups));
  EXPECT_EQ(errors(), 2u);

  // A success ends the failing spell: the next failure is news again at once.
  fs::create_directory(dir.path() / "missing");
  EXPECT_TRUE(file.save(groups));
  fs::remove_all(dir.path() / "missing");
  // The clock has not moved since the second error line, so this third line can appear only
  // because the success in between ended the one-minute silence.
  EXPECT_FALSE(file.save(groups));
  EXPECT_EQ(errors(), 3u);
}

// Something unreadable that is not a file must not be moved aside as a bad file is. The load
// reports it and starts empty, and the save fails instead of replacing the directory, so the file
// inside it survives both.
TEST(GroupState, DirectoryInPlaceOfTheFileIsLeftAndWritesFail) {
  TempDir dir;
  const auto path = dir.file("state.json");
  fs::create_directory(path);
  dir.write("state.json/keep", "operator's");
  LogCapture log;
  GroupStateFile file(path);
  EXPECT_TRUE(file.load().empty());
  EXPECT_EQ(log.starting_with("State file " + path + " could not be read (").size(), 1u);
  EXPECT_EQ(read(dir.path() / "state.json" / "keep"), "operator's");
  GroupMap groups;
  groups[{12, 4}] = {stored(12, 4, "A")};
  EXPECT_FALSE(file.save(groups));
  EXPECT_EQ(log.starting_with("Failed to write state file " + path + ": ").size(), 1u);
  EXPECT_TRUE(fs::is_directory(path));
}

// The alarm service in front of a back end on loopback, keeping its store in a file.
struct StoredAlarmFixture {
  // The service is built from server.url(), which works because the server member is declared
  // first and so is constructed before the others, although this list does not name it. Moving
  // that declaration down would read an object that does not exist yet.
  explicit StoredAlarmFixture(std::string path)
      : defs(make_shared_definitions()),
        groups(make_group_alarms()),
        state(std::make_shared<GroupStateFile>(std::move(path))),
        service(defs, groups,
                std::make_shared<AlarmService::Next>(std::make_shared<ClientService>(
                    std::make_shared<restapi::RestClient>(server.url(), "token"))),
                state) {
    // The last number decides whether a category is grouped: 12/3 has 0 and its alarms are never
    // stored, while 12/4 and 12/5 have 1 and theirs can be.
    zefdef::ZefConfig config;
    config.categories[{12, 3}] = {12, 3, "Brandmelding", 0};
    config.categories[{12, 4}] = {12, 4, "Liftalarm", 1};
    config.categories[{12, 5}] = {12, 5, "Deur", 1};
    defs->publish(std::make_shared<const zefdef::ZefConfig>(std::move(config)));
  }

  bool call(Alarm alarm) { return testing::run_task(service.call(std::move(alarm))).has_value(); }

  // The back end refuses the events with these names.
  void refuse(std::set<std::string> names) {
    // The names are copied into the handler, which stays in use after refuse has returned. Each
    // later call replaces the handler, so refuse({}) makes the back end accept everything again.
    server.set_handler([names](const testing::RecordedRequest& request) {
      auto name = nlohmann::json::parse(request.body).at("name").get<std::string>();
      testing::Reply reply;
      reply.status = names.contains(name) ? 500 : 200;
      return reply;
    });
  }

  testing::RecordingServer server;
  SharedDefinitions defs;
  GroupAlarms groups;
  std::shared_ptr<GroupStateFile> state;
  AlarmService service;
};

TEST(GroupState, EveryChangeOfTheStoreIsWrittenAndNothingElse) {
  TempDir dir;
  const auto path = dir.file("state.json");
  StoredAlarmFixture f(path);
  // Holds only if the expected entries, the parsed file and the store in memory all agree. An
  // absent file reads as empty text, which does not parse, so it counts as false even when no
  // messages are expected.
  auto file_holds = [&](std::vector<std::string> messages) {
    GroupMap expected;
    for (const auto& m : messages) {
      expected[{12, 4}].push_back({{12, 4, active, m}, {12, 4, "Liftalarm", 1}});
    }
    auto loaded = parse_group_state(read(path));
    return loaded && *loaded == expected && *loaded == *f.groups;
  };

  EXPECT_TRUE(f.call({12, 4, active, "A"}));
  EXPECT_TRUE(file_holds({"A"}));
  EXPECT_TRUE(f.call({12, 4, active, "B"}));
  EXPECT_TRUE(f.call({12, 4, active, "C"}));
  EXPECT_TRUE(file_holds({"A", "B", "C"}));

  // What leaves the store as it is writes nothing: removed, the file stays away.
  fs::remove(path);
  EXPECT_TRUE(f.call({12, 4, general, "G"}));
  EXPECT_TRUE(f.call({12, 3, active, "not grouped"}));
  EXPECT_TRUE(f.call({12, 3, recover, "not grouped"}));
  EXPECT_TRUE(f.call({9999, 50, active, ""}));
  EXPECT_TRUE(f.call({12, 5, recover, "nothing stored"}));
  EXPECT_FALSE(fs::exists(path));

  // A restore writes what is left: the failed item, then nothing.
  f.refuse({"B"});
  // Recovery sends the stored A, B and C. Only B is refused, so the call fails, but A and C are
  // done with and must not be sent again, and the file has to say so.
  EXPECT_FALSE(f.call({12, 4, recover, ""}));
  EXPECT_TRUE(file_holds({"B"}));
  f.refuse({});
  EXPECT_TRUE(f.call({12, 4, recover, ""}));
  // An emptied store is still written, as a valid file without groups, instead of being deleted.
  EXPECT_TRUE(file_holds({}));
}

// Writes moved off the runtime thread must still never confirm a change before it is on disk:
// each save, however many run at once and however they share writes, completes only when the
// file holds its change.
TEST(GroupState, SavesOffTheThreadCompleteOnlyOnceTheirChangeIsOnDisk) {
  TempDir dir;
  const auto path = dir.path() / "state.json";
  auto file = std::make_shared<GroupStateFile>(path.string());
  asio::thread_pool pool(1);
  file->write_on(pool.get_executor());
  auto groups = make_group_alarms();
  asio::io_context io;
  int confirmed = 0;
  std::vector<std::string> missing;
  // Twenty coroutines share one io_context and so overlap at their awaits. They touch the map and
  // the counters on this thread alone, which is why these need no lock.
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto text = "Zone " + std::to_string(i);
          (*groups)[{12, 4}].push_back(stored(12, 4, text));
          // The callback hands over a copy of the whole map taken when it is called, so one write
          // may carry the changes of several waiting saves.
          const bool written = co_await file->save_off_thread([&] { return *groups; });
          // The search includes the quotation marks; without them "Zone 1" would be found inside
          // "Zone 12" and a missing change could pass unnoticed.
          if (!written || read(path).find('"' + text + '"') == std::string::npos) {
            missing.push_back(text);
          }
          ++confirmed;
        },
        asio::detached);
  }
  // Runs in slices of 5 ms, at most 2000 of them, so a save that never completes fails the count
  // below after about ten seconds instead of hanging the test.
  for (int i = 0; i < 2000 && confirmed < 20; ++i) io.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(confirmed, 20);
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_EQ(GroupStateFile(path.string()).load(), *groups);
  pool.join();
}

// Losing the file must not lose alarms. Both calls succeed and both entries stay in memory, and
// the two failed saves share one error line because they fall within the same minute.
TEST(GroupState, FailedWriteLeavesTheReplyAndTheStoreInMemory) {
  TempDir dir;
  StoredAlarmFixture f(dir.file("missing/state.json"));
  LogCapture log;
  EXPECT_TRUE(f.call({12, 4, active, "A"}));
  EXPECT_TRUE(f.call({12, 4, active, "B"}));
  EXPECT_EQ(log.starting_with("Failed to write state file ").size(), 1u);
  ASSERT_EQ(f.groups->at({12, 4}).size(), 2u);

  // Forgets earlier requests, so the two counted below are the two stored alarms being sent on
  // recovery. Afterwards the key itself is gone, not just its list.
  f.server.clear();
  EXPECT_TRUE(f.call({12, 4, recover, ""}));
  EXPECT_EQ(f.server.requests().size(), 2u);
  EXPECT_FALSE(f.groups->contains({12, 4}));
}

}  // namespace
}  // namespace tessarune::service
