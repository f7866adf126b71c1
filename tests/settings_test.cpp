#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessarune::settings {
namespace {

const Settings typical{"127.0.0.1:5000", "https://backend.example/api/", "tok-SECRET",
                       "C:/zef/zefdef.xml"};

struct ParseCase {
  const char* name;
  std::string document;
  std::variant<Settings, std::string> expected;  // the record, or the error text
};

const ParseCase parse_cases[] = {
    // Both forms and their mix give the same record.
    {"child elements under any root name",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
     "<!-- settings for site 4 -->\n"
     "<?editor keep?>\n"
     "<Whatever>\n"
     "  <ServerAddress>127.0.0.1:5000</ServerAddress>\n"
     "  <RestApiUrl>https://backend.example/api/</RestApiUrl>\n"
     "  <BearerToken>tok-SECRET</BearerToken>\n"
     "  <ZefFile>C:/zef/zefdef.xml</ZefFile>\n"
     "</Whatever>\n",
     typical},
    {"attributes of an empty root",
     "<Settings ServerAddress=\"127.0.0.1:5000\" RestApiUrl=\"https://backend.example/api/\" "
     "BearerToken=\"tok-SECRET\" ZefFile=\"C:/zef/zefdef.xml\"/>",
     typical},
    {"attributes and elements together",
     "<Settings ZefFile=\"C:/zef/zefdef.xml\" ServerAddress=\"127.0.0.1:5000\">"
     "<BearerToken>tok-SECRET</BearerToken><RestApiUrl>https://backend.example/api/</RestApiUrl>"
     "</Settings>",
     typical},
    {"prefixes nobody declared are ignored on root, elements and attributes",
     "<cfg:Settings a:ServerAddress=\"127.0.0.1:5000\">"
     "<b:RestApiUrl>https://backend.example/api/</b:RestApiUrl>"
     "<c:d:BearerToken>tok-SECRET</c:d:BearerToken><ZefFile>C:/zef/zefdef.xml</ZefFile>"
     "</cfg:Settings>",
     typical},
    {"declared namespaces as well",
     "<s:Settings xmlns:s=\"urn:site\" xmlns=\"urn:default\">"
     "<s:ServerAddress>127.0.0.1:5000</s:ServerAddress>"
     "<RestApiUrl>https://backend.example/api/</RestApiUrl>"
     "<BearerToken>tok-SECRET</BearerToken><ZefFile>C:/zef/zefdef.xml</ZefFile></s:Settings>",
     typical},

    // Text content rules.
    {"element text is trimmed, inner spaces and a trailing slash stay",
     "<S><ServerAddress>\n\t 127.0.0.1:5000 \r\n</ServerAddress>"
     "<RestApiUrl>  https://backend.example/api/  </RestApiUrl>"
     "<BearerToken> tok SECRET </BearerToken><ZefFile>C:/Program Files/zefdef.xml</ZefFile></S>",
     Settings{"127.0.0.1:5000", "https://backend.example/api/", "tok SECRET",
              "C:/Program Files/zefdef.xml"}},
    {"attribute values are not trimmed",
     "<S ServerAddress=\" 127.0.0.1:5000 \" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\"/>",
     Settings{" 127.0.0.1:5000 ", "u", "t", "z"}},
    {"CDATA joins the text around it and is trimmed only at the ends",
     "<S><ServerAddress>a</ServerAddress><RestApiUrl>u</RestApiUrl>"
     "<BearerToken> x<![CDATA[ <y>&amp; ]]>z </BearerToken><ZefFile>z</ZefFile></S>",
     Settings{"a", "u", "x <y>&amp; z", "z"}},
    {"comments inside a value vanish",
     "<S><ServerAddress>a</ServerAddress><RestApiUrl>u</RestApiUrl><BearerToken>t</BearerToken>"
     "<ZefFile>zef<!-- was: old.xml -->def.xml</ZefFile></S>",
     Settings{"a", "u", "t", "zefdef.xml"}},
    {"entities and character references are decoded",
     "<S ServerAddress=\"&lt;a&gt;\"><RestApiUrl>http://h/?a=1&amp;b=&#50;&#x33;</RestApiUrl>"
     "<BearerToken>&quot;t&apos;</BearerToken><ZefFile>&#xE9;t&#233;.xml</ZefFile></S>",
     Settings{"<a>", "http://h/?a=1&b=23", "\"t'", "\xC3\xA9t\xC3\xA9.xml"}},
    {"empty and white-space-only elements give empty values",
     "<S><ServerAddress/><RestApiUrl></RestApiUrl><BearerToken>  \n </BearerToken>"
     "<ZefFile></ZefFile></S>",
     Settings{"", "", "", ""}},

    // The optional values: absent stays absent, present (even empty) is kept as found.
    {"optional values as element and attribute",
     "<S "
     "StatusAddress=\"127.0.0.1:9469\"><ServerAddress>a</ServerAddress><RestApiUrl>u</RestApiUrl>"
     "<BearerToken>t</BearerToken><ZefFile>z</ZefFile>"
     "<AllowedSenders>\n  192.0.2.10, 10.20.0.0/16\n  2001:db8::/32\n</AllowedSenders></S>",
     Settings{"a", "u", "t", "z", "192.0.2.10, 10.20.0.0/16\n  2001:db8::/32", "127.0.0.1:9469"}},
    {"an empty optional element is present and empty",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\">"
     "<AllowedSenders/></S>",
     Settings{"a", "u", "t", "z", "", std::nullopt}},
    {"the site network's values as attribute and element",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\" "
     "ProxyUrl=\"http://relay:pw@10.0.0.5:3128\"><TrustedCaFile> C:/ca/company.pem "
     "</TrustedCaFile></S>",
     Settings{"a", "u", "t", "z", std::nullopt, std::nullopt, "C:/ca/company.pem",
              "http://relay:pw@10.0.0.5:3128"}},
    {"the state file as an attribute",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\" "
     "StateFile=\"C:/ProgramData/tessarune/state.json\"/>",
     Settings{"a", "u", "t", "z", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
              "C:/ProgramData/tessarune/state.json"}},
    {"revocation left unchecked",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\">"
     "<SkipRevocationCheck> true </SkipRevocationCheck></S>",
     Settings{"a", "u", "t", "z", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
              std::nullopt, "true"}},
    {"the state file given twice",
     "<S StateFile=\"/a\"><StateFile> /var/lib/tessarune/state.json </StateFile></S>",
     "custom: duplicate field `StateFile`"},
    {"the proxy given twice", "<S ProxyUrl=\"http://h:1\"><ProxyUrl>http://h:2</ProxyUrl></S>",
     "custom: duplicate field `ProxyUrl`"},
    {"optional values never stand in for a missing required one",
     "<S AllowedSenders=\"10.0.0.1\" StatusAddress=\"127.0.0.1:1\"/>",
     "custom: missing field `ServerAddress`"},
    {"an optional value given twice",
     "<S StatusAddress=\"127.0.0.1:1\"><StatusAddress>127.0.0.1:2</StatusAddress></S>",
     "custom: duplicate field `StatusAddress`"},
    {"an optional value holding an element",
     "<S><AllowedSenders><Sender>10.0.0.1</Sender></AllowedSenders></S>",
     "Expected token Text, found StartElement(Sender)"},

    // What is skipped.
    {"unknown elements are skipped whole, keys nested in them included",
     "<S><ServerAddress>a</ServerAddress><Extra x=\"1\"><ZefFile>inner</ZefFile><deep><er/></deep>"
     "</Extra><RestApiUrl>u</RestApiUrl><BearerToken>t</BearerToken><ZefFile>z</ZefFile></S>",
     Settings{"a", "u", "t", "z"}},
    {"text directly inside the root is ignored",
     "<S>stray<ServerAddress>a</ServerAddress>text<RestApiUrl>u</RestApiUrl>"
     "<BearerToken>t</BearerToken><ZefFile>z</ZefFile>more</S>",
     Settings{"a", "u", "t", "z"}},
    {"anything after the root's end tag is not read",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\"></S><<&not xml",
     Settings{"a", "u", "t", "z"}},

    // Missing and duplicate keys.
    {"wrong case is another name",
     "<S><serveraddress>a</serveraddress><RestApiUrl>u</RestApiUrl>"
     "<BearerToken>t</BearerToken><ZefFile>z</ZefFile></S>",
     "custom: missing field `ServerAddress`"},
    {"the first missing key in fixed order is named",
     "<S><BearerToken>t</BearerToken><ServerAddress>a</ServerAddress></S>",
     "custom: missing field `RestApiUrl`"},
    {"only the last key missing",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"tok-SECRET\"/>",
     "custom: missing field `ZefFile`"},
    {"empty root", "<S/>", "custom: missing field `ServerAddress`"},
    {"element given twice",
     "<S><BearerToken>tok-SECRET</BearerToken><BearerToken>tok-SECRET</BearerToken></S>",
     "custom: duplicate field `BearerToken`"},
    {"attribute and element", "<S ServerAddress=\"a\"><ServerAddress>b</ServerAddress></S>",
     "custom: duplicate field `ServerAddress`"},
    {"two attributes differing only in prefix", "<S a:ZefFile=\"x\" b:ZefFile=\"y\"/>",
     "custom: duplicate field `ZefFile`"},
    {"a duplicate is reported where it stands, before the missing-key test",
     "<S><ZefFile>x</ZefFile><ZefFile>y</ZefFile></S>", "custom: duplicate field `ZefFile`"},

    // Structure errors.
    {"value element holding an element",
     "<S><ServerAddress>a</ServerAddress><RestApiUrl>u</RestApiUrl>"
     "<BearerToken>tok-SECRET<part>2</part></BearerToken><ZefFile>z</ZefFile></S>",
     "Expected token Text, found StartElement(part)"},
    {"empty file", "", "Syntax: no element found at line 1 column 1"},
    {"only a comment", "<!-- nothing -->", "Syntax: no element found at line 1 column 17"},
    {"text before any element", "hello", "Syntax: syntax error at line 1 column 1"},
    {"mismatched end tag", "<S>\n  <ServerAddress>a</S>",
     "Syntax: mismatched tag at line 2 column 21"},
    {"root never closed",
     "<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\">",
     "Syntax: no element found at line 1 column 65"},
    {"undefined entity", "<S><BearerToken>&tok;</BearerToken></S>",
     "Syntax: undefined entity at line 1 column 17"},
    {"bytes that are not UTF-8", "<S><ZefFile>\xff</ZefFile></S>",
     "Syntax: not well-formed (invalid token) at line 1 column 13"},
    {"NUL byte", std::string("<S>\0</S>", 8),
     "Syntax: not well-formed (invalid token) at line 1 column 4"},
};

TEST(ParseSettings, Table) {
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_settings(c.document);
    if (const auto* expected = std::get_if<Settings>(&c.expected)) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->server_address, expected->server_address);
      EXPECT_EQ(result->rest_api_url, expected->rest_api_url);
      EXPECT_EQ(result->bearer_token, expected->bearer_token);
      EXPECT_EQ(result->zef_file, expected->zef_file);
      EXPECT_EQ(result->allowed_senders, expected->allowed_senders);
      EXPECT_EQ(result->status_address, expected->status_address);
      EXPECT_EQ(result->skip_revocation_check, expected->skip_revocation_check);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, std::get<std::string>(c.expected));
      EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos);
    }
  }
}

TEST(ParseSettings, SkipRevocationCheckIsTrueOrFalse) {
  struct Case {
    std::optional<std::string> value;
    tl::expected<bool, std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"false", false},
      {"true", true},
      {"yes", tl::make_unexpected("SkipRevocationCheck: expected true or false, found `yes`")},
      {"", tl::make_unexpected("SkipRevocationCheck: expected true or false, found ``")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    Settings settings{"a", "u", "t", "z"};
    settings.skip_revocation_check = c.value;
    EXPECT_EQ(skips_revocation_check(settings), c.expected);
  }
}

// Hostile documents: each must end in a value or an error, without a crash, a hang or a stack
// overflow.
TEST(ParseSettings, HostileInputEndsInAnErrorOrAValue) {
  constexpr int depth = 1'000'000;
  std::string nested_open;
  for (int i = 0; i < depth; ++i) nested_open += "<a>";
  std::string nested_closed = nested_open;
  for (int i = 0; i < depth; ++i) nested_closed += "</a>";

  std::string laughs = "<!DOCTYPE S [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><S><ServerAddress>&l9;</ServerAddress></S>";

  const std::string huge_value(50'000'000, 'x');

  auto r = parse_settings("<S>" + nested_open);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Syntax: ")) << r.error().text;

  r = parse_settings("<S ServerAddress=\"a\" RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\">" +
                     nested_closed + "</S>");
  EXPECT_TRUE(r) << r.error().text;

  r = parse_settings("<S><ServerAddress>" + nested_closed + "</ServerAddress></S>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Expected token Text, found StartElement(a)");

  r = parse_settings(laughs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Syntax: ")) << r.error().text;

  r = parse_settings("<S RestApiUrl=\"u\" BearerToken=\"t\" ZefFile=\"z\"><ServerAddress>" +
                     huge_value + "</ServerAddress></S>");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->server_address.size(), huge_value.size());

  // Arbitrary bytes, some of them with an XML start so the parser gets past the first token.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = round % 2 ? "<S>" : "";
    const int length = round % 300;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      bytes.push_back(static_cast<char>(seed >> 24));
    }
    auto fuzz = parse_settings(bytes);
    if (!fuzz) {
      EXPECT_FALSE(fuzz.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace tessarune::settings
