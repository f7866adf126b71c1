// Preparation, bodies, list reading, the number rule and the debug forms of the REST records:
// everything of the REST layer that needs no connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "restapi/alarm.hpp"
#include "restapi/category.hpp"
#include "restapi/error.hpp"
#include "restapi/json.hpp"
#include "restapi/location.hpp"

namespace tessarune::restapi {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

const std::string e_acute = "\xc3\xa9";           // two bytes
const std::string euro = "\xe2\x82\xac";          // three bytes
const std::string grinning = "\xf0\x9f\x98\x80";  // four bytes

template <class Record>
struct PrepareCase {
  const char* name;
  Record input;
  Record sent;
};

TEST(PrepareLocation, CutsAndReplacesShortNames) {
  const PrepareCase<Location> cases[] = {
      {"one ASCII character", {"1", "A"}, {"1", "Undefined name"}},
      {"empty name", {"1", ""}, {"1", "Undefined name"}},
      {"two ASCII characters", {"1", "AB"}, {"1", "AB"}},
      {"one two-byte character counts as two bytes", {"1", e_acute}, {"1", e_acute}},
      {"25 ASCII characters", {"1", repeat('n', 25)}, {"1", repeat('n', 20)}},
      {"exactly 20 bytes", {"1", repeat('n', 20)}, {"1", repeat('n', 20)}},
      {"limit inside a character backs off to the whole one",
       {"1", repeat('n', 19) + e_acute},
       {"1", repeat('n', 19)}},
      {"custom_id cut to 50", {repeat('7', 60), "Hall"}, {repeat('7', 50), "Hall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare_location(c.input), c.sent);
  }
}

TEST(PrepareCategory, CutsWithoutReplacingNames) {
  const PrepareCase<Category> cases[] = {
      {"45 ASCII characters", {"1", "2", repeat('n', 45)}, {"1", "2", repeat('n', 40)}},
      {"empty name is sent empty", {"1", "2", ""}, {"1", "2", ""}},
      {"one-byte name is sent unchanged", {"1", "2", "A"}, {"1", "2", "A"}},
      {"limit inside a three-byte character",
       {"1", "2", repeat('n', 38) + euro},
       {"1", "2", repeat('n', 38)}},
      {"identifiers cut to 50",
       {repeat('1', 51), repeat('2', 70), "Hall"},
       {repeat('1', 50), repeat('2', 50), "Hall"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare_category(c.input), c.sent);
  }
}

ApiAlarm alarm_with(std::string message, std::string name, std::string unique_id) {
  return {true, "3", "12", std::move(message), std::move(name), std::move(unique_id)};
}

TEST(PrepareAlarm, CutsAndCleans) {
  const PrepareCase<ApiAlarm> cases[] = {
      {"message of 150 is cut to 100", alarm_with(repeat('m', 150), "n", "u"),
       alarm_with(repeat('m', 100), "n", "u")},
      {"message of exactly 100 is sent whole", alarm_with(repeat('m', 100), "n", "u"),
       alarm_with(repeat('m', 100), "n", "u")},
      {"message cut backs off to a whole character",
       alarm_with(repeat('m', 99) + e_acute, "n", "u"), alarm_with(repeat('m', 99), "n", "u")},
      {"name of 41 is cut to 40", alarm_with("m", repeat('n', 41), "u"),
       alarm_with("m", repeat('n', 40), "u")},
      {"allowed unique_id characters stay", alarm_with("m", "n", "AZaz09-_{}"),
       alarm_with("m", "n", "AZaz09-_{}")},
      {"space, slash and full stop become marks", alarm_with("m", "n", "a b/c.d"),
       alarm_with("m", "n", "a_b_c_d")},
      {"a two-byte letter becomes one mark", alarm_with("m", "n", "caf" + e_acute + "s"),
       alarm_with("m", "n", "caf_s")},
      {"a four-byte character becomes one mark", alarm_with("m", "n", "x" + grinning + "y"),
       alarm_with("m", "n", "x_y")},
      {"unique_id is cut before characters are replaced",
       alarm_with("m", "n", repeat('u', 120) + repeat('!', 10)),
       alarm_with("m", "n", repeat('u', 120))},
      {"unique_id cut inside a character drops the whole character",
       alarm_with("m", "n", repeat('u', 119) + e_acute), alarm_with("m", "n", repeat('u', 119))},
      {"empty texts stay empty", alarm_with("", "", ""), alarm_with("", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare_alarm(c.input), c.sent);
  }
}

TEST(PrepareAlarm, IdentifiersOfAnyLengthGoWhole) {
  ApiAlarm alarm{false, repeat('3', 300), repeat('1', 300), "m", "n", "u"};
  auto sent = prepare_alarm(alarm);
  EXPECT_EQ(sent.category_topic, alarm.category_topic);
  EXPECT_EQ(sent.location_custom_id, alarm.location_custom_id);
}

TEST(PrepareWatchdog, HoldsTheIntervalWithinRange) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 30},      {10, 30},     {29, 30},
      {30, 30},     {31, 31},     {3599, 3599},
      {3600, 3600}, {3601, 3600}, {4294967295u, 3600},
  };
  for (auto [given, sent] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(prepare_watchdog({given}).next_kick_before_secs, sent);
  }
}

TEST(Bodies, MembersInByteOrderWithoutWhiteSpace) {
  EXPECT_EQ(alarm_body({true, "3", "12", "Fire", "Hall", "id-1"}),
            R"({"alarm_value":true,"category_topic":"3","location_custom_id":"12",)"
            R"("message":"Fire","name":"Hall","unique_id":"id-1"})");
  EXPECT_EQ(alarm_body({false, "", "", "", "", ""}),
            R"({"alarm_value":false,"category_topic":"","location_custom_id":"",)"
            R"("message":"","name":"","unique_id":""})");
  EXPECT_EQ(category_body({"12", "3", "Hall"}),
            R"({"location_custom_id":"12","name":"Hall","topic":"3"})");
  EXPECT_EQ(location_body({"7", "Hall"}), R"({"custom_id":"7","name":"Hall"})");
  EXPECT_EQ(watchdog_body(prepare_watchdog({10})), R"({"next_kick_before_secs":30})");
  EXPECT_EQ(watchdog_body({4000000000u}), R"({"next_kick_before_secs":4000000000})");
}

TEST(Bodies, EscapeOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x01\x1b\x1f", R"(\u0001\u001b\u001f)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {e_acute + euro + grinning, e_acute + euro + grinning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(location_body({"1", c.text}), R"({"custom_id":"1","name":")" + c.written + "\"}");
  }
}

// The bodies are written without building a json value; they must stay the very bytes the json
// library writes, stray bytes that are not UTF-8 included.
TEST(Bodies, WrittenStraightOutAsTheJsonLibraryWritesThem) {
  std::vector<std::string> texts = {"",
                                    e_acute + euro + grinning,
                                    "a/b\x7f",
                                    "\xc3",
                                    "ok\xff\xfeok",
                                    "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80",
                                    "\xe2\x82"};
  for (int byte = 0; byte < 0x80; ++byte) texts.push_back("<" + std::string(1, char(byte)) + ">");
  for (const auto& text : texts) {
    SCOPED_TRACE(text::debug_quoted(text));
    const ApiAlarm alarm{true, text, "12", text, text, "id"};
    EXPECT_EQ(alarm_body(alarm), write_json({{"alarm_value", true},
                                             {"category_topic", text},
                                             {"location_custom_id", "12"},
                                             {"message", text},
                                             {"name", text},
                                             {"unique_id", "id"}}));
    EXPECT_EQ(location_body({text, text}), write_json({{"custom_id", text}, {"name", text}}));
    EXPECT_EQ(category_body({"1", text, text}),
              write_json({{"location_custom_id", "1"}, {"name", text}, {"topic", text}}));
  }
}

TEST(ReadList, DecodesAndSkipsUnknownMembersAtEveryLevel) {
  auto locations =
      read_locations(R"({"total":2,"meta":{"locations":[1,{"x":[]}]},"locations":[)"
                     R"({"id":99,"name":"Hall","extra":{"custom_id":5},"custom_id":"7"},)"
                     "\n"
                     R"({"custom_id":"012","name":"","tags":["a",{"b":null}],"deleted":false}]})");
  ASSERT_TRUE(locations) << locations.error();
  EXPECT_EQ(*locations, (Locations{{{"7", "Hall"}, {"012", ""}}}));

  auto categories = read_categories(
      R"( {"categories":[{"name":"Door","topic":"3","location_custom_id":"12","id":1.5}]} )");
  ASSERT_TRUE(categories) << categories.error();
  EXPECT_EQ(*categories, (Categories{{{"12", "3", "Door"}}}));

  auto empty = read_locations(R"({"locations":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->locations.empty());
}

struct ReadErrorCase {
  const char* name;
  std::string body;
  std::string error;
};

TEST(ReadList, FailuresNameWhatAndWhere) {
  const ReadErrorCase cases[] = {
      {"empty object", "{}", "missing field `locations` at line 1 column 2"},
      {"identifier as a number", R"({"locations":[{"custom_id":12,"name":"a"}]})",
       "invalid type: integer `12`, expected a string at line 1 column 29"},
      {"number at the very end of the input", R"({"locations":7)",
       "invalid type: integer `7`, expected a sequence at line 1 column 14"},
      {"null name", R"({"locations":[{"custom_id":"1","name":null}]})",
       "invalid type: null, expected a string at line 1 column 42"},
      {"missing member of an entry", R"({"locations":[{"custom_id":"1"}]})",
       "missing field `name` at line 1 column 31"},
      {"member given twice", R"({"locations":[{"custom_id":"1","custom_id":"2","name":"a"}]})",
       "duplicate field `custom_id` at line 1 column 42"},
      {"list given twice", R"({"locations":[],"locations":[]})",
       "duplicate field `locations` at line 1 column 27"},
      {"entry that is no object", R"({"locations":["a"]})",
       "invalid type: string \"a\", expected struct Location at line 1 column 17"},
      {"array at the top", "[]",
       "invalid type: sequence, expected struct Locations at line 1 column 1"},
      {"position on a later line", "{\n  \"locations\": {}\n}",
       "invalid type: map, expected a sequence at line 2 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_locations(c.body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read JSON: " + c.error);
  }
}

TEST(ReadList, MalformedTextFailsWithItsPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"", " at line 1 column 1"},
      {"   \n", " at line 2 column 1"},
      {R"({"locations":[]} x)", " at line 1 column 18"},
      {R"({"locations":[]}{})", " at line 1 column 17"},
      {R"({"locations":[)", " at line 1 column 14"},
      {"{\"locations\":[{\"custom_id\":\"\xff\"", " at line 1 column 29"},
  };
  for (const auto& [body, where] : cases) {
    SCOPED_TRACE(body);
    auto read = read_locations(body);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Failed to read JSON: ")) << read.error();
    EXPECT_TRUE(read.error().ends_with(where)) << text::debug_quoted(read.error());
  }
}

TEST(ReadList, CategoriesNeedEveryMember) {
  auto missing = read_categories("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read JSON: missing field `categories` at line 1 column 2");

  auto topic = read_categories(R"({"categories":[{"location_custom_id":"1","name":"a"}]})");
  ASSERT_FALSE(topic);
  EXPECT_EQ(topic.error(), "Failed to read JSON: missing field `topic` at line 1 column 52");
}

TEST(NumberRule, ReadsIdentifiersAsUnsigned32BitDecimals) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"12", 12},
      {"012", 12},
      {"+12", 12},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"Hall", std::nullopt},
  };
  for (const auto& [id, number] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(location_number({id, "x"}), number);
    auto pair = number ? std::optional(std::pair{*number, 5u}) : std::nullopt;
    EXPECT_EQ(category_numbers({id, "5", "x"}), pair);
    auto swapped = number ? std::optional(std::pair{5u, *number}) : std::nullopt;
    EXPECT_EQ(category_numbers({"5", id, "x"}), swapped);
  }
}

TEST(NumberRule, WritesNumbersWithoutLeadingZeros) {
  auto read = location_number({"012", "Hall"});
  ASSERT_TRUE(read);
  EXPECT_EQ(make_location(*read, "Hall"), (Location{"12", "Hall"}));
  EXPECT_EQ(make_category(0, 4294967295u, "Door"), (Category{"0", "4294967295", "Door"}));
}

TEST(DebugForms, RecordsShowQuotedTexts) {
  EXPECT_EQ((Location{"7", "Hall \"A\""}).debug(),
            R"(Location { custom_id: "7", name: "Hall \"A\"" })");
  EXPECT_EQ((Category{"12", "3", "a\\b\tc"}).debug(),
            R"(Category { location_custom_id: "12", topic: "3", name: "a\\b\tc" })");
  EXPECT_EQ((ApiAlarm{true, "3", "12", "line\r\n", "Hall", "id"}).debug(),
            R"(ApiAlarm { alarm_value: true, category_topic: "3", location_custom_id: "12", )"
            R"(message: "line\r\n", name: "Hall", unique_id: "id" })");
  EXPECT_EQ((ApiWatchdog{10}).debug(), "ApiWatchdog { next_kick_before_secs: 10 }");
}

TEST(DebugForms, OutcomesAndFailureTexts) {
  Response ok{200, "OK", "http://h/Categories/Alarm", std::nullopt, "{}"};
  EXPECT_EQ(debug(Outcome(ok)),
            "Ok(Response[status: 200, status_text: OK, url: http://h/Categories/Alarm])");

  Response missing{404, "Not Found", "http://h/b", "http://h/a", ""};
  RestError status(missing);
  EXPECT_EQ(status.kind(), RestErrorKind::Status);
  EXPECT_EQ(status.status(), 404);
  EXPECT_EQ(status.text(), "http://h/b: status code 404 (redirected from http://h/a)");
  EXPECT_EQ(debug(Outcome(tl::make_unexpected(status))),
            "Err(Status(404, Response[status: 404, status_text: Not Found, url: http://h/b]))");
  missing.redirected_from.reset();
  EXPECT_EQ(RestError(missing).text(), "http://h/b: status code 404");

  RestError full(TransportError{TransportKind::TooManyRedirects, "reached max redirects (5)",
                                "http://h/r", "cause"});
  EXPECT_EQ(full.kind(), RestErrorKind::Transport);
  EXPECT_EQ(full.status(), 0);
  EXPECT_EQ(full.text(), "http://h/r: Too Many Redirects: reached max redirects (5): cause");
  EXPECT_EQ(full.debug(),
            R"x(Transport(Transport { kind: TooManyRedirects, message: Some("reached max )x"
            R"x(redirects (5)"), url: Some("http://h/r"), source: Some("cause") }))x");

  RestError bare(TransportError{TransportKind::Io, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(bare.text(), "Network Error");
  EXPECT_EQ(bare.debug(),
            "Transport(Transport { kind: Io, message: None, url: None, source: None })");

  EXPECT_EQ((ListError{ReadError{"timed out reading response"}}).text(),
            "timed out reading response");
  EXPECT_EQ((ListError{status}).text(), status.text());
}

TEST(DebugForms, EveryKindHasItsTextAndName) {
  const std::tuple<TransportKind, const char*, const char*> kinds[] = {
      {TransportKind::InvalidUrl, "Bad URL", "InvalidUrl"},
      {TransportKind::UnknownScheme, "Unknown Scheme", "UnknownScheme"},
      {TransportKind::Dns, "Dns Failed", "Dns"},
      {TransportKind::ConnectionFailed, "Connection Failed", "ConnectionFailed"},
      {TransportKind::TooManyRedirects, "Too Many Redirects", "TooManyRedirects"},
      {TransportKind::BadStatus, "Bad Status", "BadStatus"},
      {TransportKind::BadHeader, "Bad Header", "BadHeader"},
      {TransportKind::Io, "Network Error", "Io"},
  };
  for (auto [kind, text, name] : kinds) {
    EXPECT_EQ(kind_text(kind), text);
    EXPECT_EQ(kind_name(kind), name);
  }
}

}  // namespace
}  // namespace tessarune::restapi
