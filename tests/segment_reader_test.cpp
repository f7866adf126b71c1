#include "segment_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessarune::segment_reader {
namespace {

std::vector<std::string> feed(SegmentReader& reader, std::string_view bytes) {
  std::vector<std::string> segments;
  while (!bytes.empty()) {
    auto [data, size] = reader.prepare();
    auto n = std::min(size, bytes.size());
    std::memcpy(data, bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
    while (auto segment = reader.next_segment()) segments.emplace_back(*segment);
  }
  return segments;
}

TEST(SegmentReader, CutsAtCarriageReturns) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> segments;
    std::string pending;
  };
  const Case cases[] = {
      {"two messages in one read", {"a\rb\r"}, {"a", "b"}, ""},
      {"one message over several reads", {"[ZEF ", "WD 5 ", "\r"}, {"[ZEF WD 5 "}, ""},
      {"tail kept for the next read", {"a\rb", "c\r"}, {"a", "bc"}, ""},
      {"CRLF peer: later segments start with LF", {"a\r\nb\r\n"}, {"a", "\nb"}, "\n"},
      {"empty segments", {"\r\r"}, {"", ""}, ""},
      {"no CR yet", {"abc"}, {}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentReader reader;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      auto part = feed(reader, chunk);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(reader.pending(), c.pending);
  }
}

TEST(SegmentReader, SegmentsLongerThanTheBufferSurviveCompaction) {
  SegmentReader reader;
  std::string big(20000, 'x');
  auto got = feed(reader, "first\r" + big + "\rlast");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], big);
  EXPECT_FALSE(reader.too_long());
  EXPECT_FALSE(reader.ended());
  EXPECT_EQ(reader.take_final(), std::optional<std::string_view>("last"));
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.take_final(), std::nullopt);
}

TEST(SegmentReader, LimitIsOnBytesWithoutACarriageReturn) {
  SegmentReader exact;
  feed(exact, std::string(max_segment_bytes, 'x'));
  EXPECT_FALSE(exact.too_long());
  EXPECT_EQ(feed(exact, "\r").size(), 1u);

  SegmentReader over;
  feed(over, std::string(max_segment_bytes + 1, 'x'));
  EXPECT_TRUE(over.too_long());
}

TEST(SegmentReader, NoBufferUntilFirstRead) {
  SegmentReader reader;
  EXPECT_FALSE(reader.allocated());
  EXPECT_EQ(reader.next_segment(), std::nullopt);
  EXPECT_EQ(reader.pending(), "");
}

}  // namespace
}  // namespace tessarune::segment_reader
