// Framing of a connection's byte stream into CR-ended segments, fed in reads of any size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "segment_reader.hpp"

namespace {

using tessarune::segment_reader::max_segment_bytes;
using tessarune::segment_reader::SegmentReader;
using tessarune::fuzz::check;

// Hands out every buffered segment. The views are kept until all are out, because each one must
// stay valid until the next prepare().
void drain(SegmentReader& reader, std::string& rebuilt) {
  std::vector<std::string_view> segments;
  while (auto segment = reader.next_segment()) segments.push_back(*segment);
  for (auto segment : segments) {
    check(segment.find('\r') == std::string_view::npos, "a segment holds a CR");
    rebuilt.append(segment);
    rebuilt.push_back('\r');
  }
}

void check_no_cr_pending(const SegmentReader& reader) {
  check(reader.pending().find('\r') == std::string_view::npos,
        "a CR is left in the pending bytes after the last segment was taken");
}

}  // namespace

// The input is a script of reads: each step is a chunk of bytes, repeated a chosen number of
// times (so a short input can build a segment past the length limit), then delivered in reads
// of a chosen size, as a socket would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider script(data, size);
  SegmentReader reader;
  std::string sent;
  std::string rebuilt;

  // Enough for a segment past the limit, little enough to keep each run short.
  constexpr std::size_t max_stream_bytes = 2 * max_segment_bytes + 1000;
  while (script.remaining_bytes() > 0 && !reader.too_long() && sent.size() < max_stream_bytes) {
    auto read_size = script.ConsumeIntegralInRange<std::size_t>(1, 20000);
    auto repeats = script.ConsumeIntegralInRange<std::size_t>(1, 4096);
    auto chunk = script.ConsumeRandomLengthString(64);
    if (chunk.empty()) continue;
    std::string bytes;
    for (std::size_t i = 0; i < repeats && bytes.size() < max_stream_bytes; ++i) bytes += chunk;

    // Tiny reads of a long repeated chunk would make one run take long and teach nothing new:
    // the reads near the end of the buffer are still as short as the room there.
    read_size = std::max(read_size, bytes.size() / 256);
    std::string_view rest = bytes;
    // The connection stops reading once the segment is too long.
    while (!rest.empty() && !reader.too_long()) {
      auto [room, room_size] = reader.prepare();
      check(room_size >= 1, "prepare() gave no room");
      check(reader.pending().size() + room_size <= 2 * max_segment_bytes,
            "the buffer grew past twice the segment limit");
      auto n = std::min({room_size, read_size, rest.size()});
      std::memcpy(room, rest.data(), n);
      reader.commit(n);
      sent.append(rest.substr(0, n));
      rest.remove_prefix(n);
      drain(reader, rebuilt);
      check(reader.too_long() == (reader.pending().size() > max_segment_bytes),
            "too_long() disagrees with the pending length");
    }
    check_no_cr_pending(reader);
  }

  // The peer closes: what follows the last CR is the final segment, and nothing after it.
  auto pending = std::string(reader.pending());
  if (!reader.too_long()) {
    auto final_segment = reader.take_final();
    check(final_segment.has_value() == !pending.empty(), "take_final() disagrees with pending()");
    if (final_segment)
      check(*final_segment == pending, "the final segment is not what was pending");
    check(reader.pending().empty() && !reader.take_final(), "bytes remain after the final segment");
  }
  rebuilt += pending;
  check(rebuilt == sent, "segments, CRs and pending bytes do not add up to the stream");
  return 0;
}
