#include "zefdef/zefdef.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"

namespace tessarune::zefdef {

// Failures show the model the way the service logs it.
void PrintTo(const ZefConfig& config, std::ostream* os) { *os << dump(config); }

namespace {

namespace fs = std::filesystem;

constexpr const char* loader_target = "tessarune::zefdef::zefdef";

class LoadDefinitions : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string write(const std::string& content, const std::string& name = "zefdef.xml") {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir tmp_;
  fs::path dir_;
};

struct Loc {
  std::uint32_t id;
  const char* name;
};
struct Cat {
  std::uint32_t location_id;
  std::uint32_t id;
  const char* name;
  std::uint32_t group_delay = 0;
};

ZefConfig model(std::initializer_list<Loc> locations, std::initializer_list<Cat> categories) {
  ZefConfig config;
  for (const auto& l : locations) config.locations[l.id] = ZefLocation{l.id, l.name};
  for (const auto& c : categories) {
    config.categories[{c.location_id, c.id}] =
        ZefCategory{c.location_id, c.id, c.name, c.group_delay};
  }
  return config;
}

// The model of a document that yielded at least one location also holds the system's entries.
ZefConfig with_builtins(ZefConfig config) {
  config.locations[9999] = ZefLocation{9999, "ZEF VX"};
  config.categories[{9999, 8}] = ZefCategory{9999, 8, "Connection to VX-server lost", 0};
  config.categories[{9999, 9}] = ZefCategory{9999, 9, "Unassigned alarms in ZEF-VX", 0};
  return config;
}

struct ModelCase {
  const char* name;
  std::string document;
  ZefConfig expected;
};

TEST_F(LoadDefinitions, DocumentsThatLoad) {
  const ModelCase cases[] = {
      {"root of any name without children", "<Anything a=\"1\"/>", ZefConfig{}},
      {"only the system location, whose alarms are dropped too",
       R"(<Z><Location Code="9999" Name="Mine"><Alarm Code="1" Name="A"/></Location></Z>)",
       ZefConfig{}},
      {"attribute form",
       R"(<ZefDefs><Location Code="12" Name="Hall">
            <Alarm Code="3" Name="Door" GroupDelay="30"/>
            <Alarm Code="1" Name="Fire"/>
          </Location></ZefDefs>)",
       with_builtins(model({{12, "Hall"}}, {{12, 1, "Fire"}, {12, 3, "Door", 30}}))},
      {"child elements, trimmed, with comments, CDATA, entities and character references",
       "<ZefDefs>\n<Location>\n  <Code>\n 7 \n</Code>\n"
       "  <Name> <!-- c --> Hall &amp; <![CDATA[<Lobby>]]> &#x41;  </Name>\n"
       "  <Alarm><Code>+2</Code><Name></Name><GroupDelay>0005</GroupDelay></Alarm>\n"
       "</Location>\n</ZefDefs>",
       with_builtins(model({{7, "Hall & <Lobby> A"}}, {{7, 2, "", 5}}))},
      {"both forms mixed; attribute values are not trimmed",
       R"(<r><Location Name="  Hall "><Code>1</Code><Alarm Code="4"><Name>x</Name></Alarm></Location></r>)",
       with_builtins(model({{1, "  Hall "}}, {{1, 4, "x"}}))},
      {"later duplicates win; categories of both stay",
       R"(<r><Location Code="1" Name="Old"><Alarm Code="1" Name="a"/><Alarm Code="2" Name="b"/></Location>
             <Location Code="1" Name="New"><Alarm Code="2" Name="B"/><Alarm Code="3" Name="c"/></Location></r>)",
       with_builtins(model({{1, "New"}}, {{1, 1, "a"}, {1, 2, "B"}, {1, 3, "c"}}))},
      {"system location skipped beside an ordinary one",
       R"(<r><Location Code="9999" Name="X"><Alarm Code="8" Name="mine"/></Location>
             <Location Code="5" Name="Five"/></r>)",
       with_builtins(model({{5, "Five"}}, {}))},
      {"integer limits",
       R"(<r><Location Code="4294967295" Name="max"><Alarm Code="0" Name="zero"/></Location></r>)",
       with_builtins(model({{4294967295u, "max"}}, {{4294967295u, 0, "zero"}}))},
      {"other elements before and after the runs are ignored, with all they hold",
       R"(<r><Meta><Location Code="3" Name="hidden"/></Meta>
             <Location Code="1" Name="L"><Code2/><Extra><Alarm Code="9" Name="hidden"/></Extra>
               <Alarm Code="1" Name="a"/><Alarm Code="2" Name="b"/><Tail>t</Tail></Location>
             <Trailer/></r>)",
       with_builtins(model({{1, "L"}}, {{1, 1, "a"}, {1, 2, "b"}}))},
      {"namespace prefixes, declared or not, and xmlns attributes",
       R"(<d:Defs xmlns:d="urn:x" xmlns:Code="urn:y"><d:Location d:Code="1"><q:Name>N</q:Name>
             <d:Alarm><d:Code>2</d:Code><Name>A</Name></d:Alarm></d:Location></d:Defs>)",
       with_builtins(model({{1, "N"}}, {{1, 2, "A"}}))},
      {"empty names in both forms",
       R"(<r><Location Code="1" Name=""><Alarm Code="1"><Name/></Alarm></Location></r>)",
       with_builtins(model({{1, ""}}, {{1, 1, ""}}))},
      {"content after the root is not read", R"(<r><Location Code="1" Name="L"/></r><<<not xml)",
       with_builtins(model({{1, "L"}}, {}))},
      {"a declaration, a doctype and UTF-8 names",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r><r>"
       "<Location Code=\"1\" Name=\"K\xC3\xBC"
       "che\"/></r>",
       with_builtins(model({{1,
                             "K\xC3\xBC"
                             "che"}},
                           {}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture cap;
    auto loaded = load_definitions(write(c.document));
    ASSERT_TRUE(loaded) << cap.messages(loader_target).front();
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_TRUE(cap.messages(loader_target).empty());
  }
}

struct ErrorCase {
  const char* name;
  std::string document;
  const char* description;  // a piece of the logged description
};

TEST_F(LoadDefinitions, DocumentsThatFail) {
  const ErrorCase cases[] = {
      {"leading space in a Code attribute", R"(<r><Location Code=" 7" Name="a"/></r>)", "Code"},
      {"negative code", R"(<r><Location Code="-1" Name="a"/></r>)", "Code"},
      {"code above 32 bits", R"(<r><Location Code="4294967296" Name="a"/></r>)", "Code"},
      {"hexadecimal code", R"(<r><Location Code="0x10" Name="a"/></r>)", "Code"},
      {"empty code element", R"(<r><Location Name="a"><Code> </Code></Location></r>)", "Code"},
      {"inner space in a code element", R"(<r><Location Name="a"><Code>1 2</Code></Location></r>)",
       "Code"},
      {"bad group delay",
       R"(<r><Location Code="1" Name="a"><Alarm Code="1" Name="x" GroupDelay="1s"/></Location></r>)",
       "GroupDelay"},
      {"missing location name", R"(<r><Location Code="1"/></r>)", "missing field `Name`"},
      {"missing location code", R"(<r><Location Name="a"/></r>)", "missing field `Code`"},
      {"missing alarm code", R"(<r><Location Code="1" Name="a"><Alarm Name="x"/></Location></r>)",
       "missing field `Code`"},
      {"field as attribute and child",
       R"(<r><Location Code="1" Name="a"><Code>1</Code></Location></r>)", "duplicate field `Code`"},
      {"field twice as a child",
       R"(<r><Location Code="1"><Name>a</Name><Name>b</Name></Location></r>)",
       "duplicate field `Name`"},
      {"field twice through prefixes", R"(<r><Location a:Code="1" b:Code="1" Name="a"/></r>)",
       "duplicate field `Code`"},
      {"alarm run interrupted",
       R"(<r><Location Code="1" Name="a"><Alarm Code="1" Name="x"/><Other/><Alarm Code="2" Name="y"/></Location></r>)",
       "Alarm"},
      {"alarm run interrupted by a field",
       R"(<r><Location Name="a"><Alarm Code="1" Name="x"/><Code>1</Code><Alarm Code="2" Name="y"/></Location></r>)",
       "Alarm"},
      {"location run interrupted",
       R"(<r><Location Code="1" Name="a"/><Other/><Location Code="2" Name="b"/></r>)", "Location"},
      {"list given as an attribute", R"(<r><Location Code="1" Name="a" Alarm="x"/></r>)", "Alarm"},
      {"element inside a text field", R"(<r><Location Code="1"><Name>a<b/></Name></Location></r>)",
       "Name"},
      {"unknown entity", R"(<r><Location Code="1" Name="&nbsp;"/></r>)", "entity"},
      {"unclosed root", R"(<r><Location Code="1" Name="a"/>)", "line"},
      {"empty file", "", "line"},
      {"binary", std::string("\x00\xff\xfe\x01<\x80", 6), "line"},
      // The cause quotes the file, and the error's text goes on to the update's error line and to
      // every readiness answer: a value or name the size of the file must not make them so.
      {"huge number",
       "<r><Location><Code>1" + std::string(1 << 20, '\t') + "1</Code></Location></r>",
       "invalid value"},
      {"huge element name",
       "<r><Location Code=\"1\"><Name><x" + std::string(1 << 20, 'x') + "/></Name></Location></r>",
       "unexpected element"},
  };
  constexpr std::size_t short_text = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture cap;
    auto loaded = load_definitions(write(c.document));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DefinitionsErrorKind::XmlError);
    EXPECT_TRUE(loaded.error().text().starts_with("Invalid XML detected: "))
        << loaded.error().text();
    EXPECT_NE(loaded.error().text().find(c.description), std::string::npos);
    EXPECT_LT(loaded.error().text().size(), short_text);
    auto lines = cap.messages(loader_target);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), short_text);
    EXPECT_TRUE(lines[0].starts_with("failed to deserialize zefdefs: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.description), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("line "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("column "), std::string::npos) << lines[0];
    EXPECT_EQ(cap.records()[0].level, spdlog::level::err);
  }
}

// The error itself carries the cause and its place, for the lines and reports that show only it.
TEST_F(LoadDefinitions, ErrorNamesTheCauseAndItsPlace) {
  struct Case {
    const char* name;
    std::string document;
    std::string cause;
    xml_reader::Position position;
  };
  const Case cases[] = {
      {"a field that does not read",
       "<r>\n<Location Code=\"1\" Name=\"a\"/>\n\n<Location Code=\"x\" Name=\"b\"/>\n</r>",
       "invalid value \"x\" for field `Code`, expected an unsigned 32-bit integer",
       {4, 30}},
      {"not well formed",
       "<r>\n  <Location Code=\"1\" Name=\"a\">\n</r>",
       "mismatched tag",
       {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture cap;
    auto loaded = load_definitions(write(c.document));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().reason, c.cause);
    EXPECT_EQ(loaded.error().position, c.position);
    const auto line = std::to_string(c.position.line);
    const auto column = std::to_string(c.position.column);
    EXPECT_EQ(loaded.error().text(),
              "Invalid XML detected: " + c.cause + " at line " + line + " column " + column);
    EXPECT_EQ(cap.messages(loader_target),
              std::vector<std::string>{"failed to deserialize zefdefs: " + c.cause + " at line " +
                                       line + ", column " + column});
  }
}

TEST_F(LoadDefinitions, UnopenableFileIsNotFoundWithThePathAsGiven) {
  testing::LogCapture cap;
  const std::string missing = (dir_ / "no-such-dir" / ".." / "zefdef.xml").string();
  const std::string directory = dir_.string() + "/";
  for (const auto& path : {missing, directory}) {
    SCOPED_TRACE(path);
    auto loaded = load_definitions(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DefinitionsErrorKind::FileNotFound);
    EXPECT_EQ(loaded.error().text(), "The file '" + path + "' could not be found");
  }
  // The caller reports this one; the loader stays silent.
  EXPECT_TRUE(cap.messages().empty());
}

// A file that is there but cannot be opened says why, not "could not be found".
TEST_F(LoadDefinitions, FileThatCannotBeOpenedGivesTheSystemsReason) {
  if (testing::on_windows()) GTEST_SKIP() << "POSIX file modes (a held file: site_windows_test)";
  if (testing::runs_as_root()) GTEST_SKIP() << "root reads a file whatever its mode says";
  const auto path = write("<r/>");
  fs::permissions(path, fs::perms::none);
  auto loaded = load_definitions(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, DefinitionsErrorKind::Unreadable);
  EXPECT_EQ(loaded.error().text(),
            "The file '" + path + "' could not be opened: Permission denied");
}

TEST_F(LoadDefinitions, LargeDocumentAcrossManyReads) {
  // Names and tags land on every offset of the read buffer, so pieces of text split between
  // two reads must be joined, not taken as two values.
  std::string document = "<r>";
  ZefConfig expected;
  for (std::uint32_t i = 1; i <= 1500; ++i) {
    auto name = "Location number " + std::to_string(i) + std::string(i % 37, '.');
    document += "<Location><Code>" + std::to_string(i) + "</Code><Name>  " + name +
                "  </Name><Alarm Code=\"" + std::to_string(i % 5) + "\" Name=\"" + name +
                "\"/></Location>\n";
    expected.locations[i] = ZefLocation{i, name};
    expected.categories[{i, i % 5}] = ZefCategory{i, i % 5, name, 0};
  }
  document += "</r>";
  ASSERT_GT(document.size(), 10 * 8192u);
  auto loaded = load_definitions(write(document));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, with_builtins(expected));
}

TEST_F(LoadDefinitions, HostileInputEndsWithoutCrashOrHang) {
  testing::LogCapture cap;
  // Deep nesting inside an ignored element, and deep nesting that never closes.
  std::string deep_ignored = "<r><Location Code=\"1\" Name=\"a\"/><Skip>";
  for (int i = 0; i < 200000; ++i) deep_ignored += "<x>";
  for (int i = 0; i < 200000; ++i) deep_ignored += "</x>";
  deep_ignored += "</Skip></r>";
  auto loaded = load_definitions(write(deep_ignored));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->locations.size(), 2u);

  std::string unclosed = "<r>";
  for (int i = 0; i < 200000; ++i) unclosed += "<Location>";
  EXPECT_FALSE(load_definitions(write(unclosed)));

  // Entity expansion that would otherwise grow without bound.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaa\">";
  char prev = 'a';
  for (char e = 'b'; e <= 'k'; ++e) {
    laughs += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 16; ++i) laughs += std::string("&") + prev + ";";
    laughs += "\">";
    prev = e;
  }
  laughs += "]><r><Location Code=\"1\" Name=\"&k;\"/></r>";
  EXPECT_FALSE(load_definitions(write(laughs)));
}

TEST(DumpDefinitions, Layout) {
  EXPECT_EQ(dump(ZefConfig{}),
            "ZefConfig {\n"
            "    locations: {},\n"
            "    categories: {},\n"
            "}");

  ZefConfig config;
  config.locations[12] = ZefLocation{12, "Hall \"A\"\\\n"};
  config.categories[{12, 3}] = ZefCategory{12, 3, "Door", 30};
  config.categories[{2, 10}] = ZefCategory{2, 10, "", 0};
  EXPECT_EQ(dump(config),
            "ZefConfig {\n"
            "    locations: {\n"
            "        12: ZefLocation {\n"
            "            id: 12,\n"
            "            name: \"Hall \\\"A\\\"\\\\\\n\",\n"
            "        },\n"
            "    },\n"
            "    categories: {\n"
            "        (\n"
            "            2,\n"
            "            10,\n"
            "        ): ZefCategory {\n"
            "            location_id: 2,\n"
            "            id: 10,\n"
            "            name: \"\",\n"
            "            group_delay: 0,\n"
            "        },\n"
            "        (\n"
            "            12,\n"
            "            3,\n"
            "        ): ZefCategory {\n"
            "            location_id: 12,\n"
            "            id: 3,\n"
            "            name: \"Door\",\n"
            "            group_delay: 30,\n"
            "        },\n"
            "    },\n"
            "}");
}

}  // namespace
}  // namespace tessarune::zefdef
