// segment_reader: cuts a connection's byte stream into CR-ended segments. Pure: the connection
// task feeds it what it read and takes out whole segments, so framing is tested (and fuzzed)
// without sockets.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tessarune::segment_reader {

// Read buffer of one connection, and the longest segment a peer may send without a CR: beyond
// it the connection is ended instead of growing the buffer for ever.
inline constexpr std::size_t read_buffer_bytes = 8192;
inline constexpr std::size_t max_segment_bytes = 65536;

class SegmentReader {
 public:
  // Room for the next read: at least one byte, normally up to read_buffer_bytes. The buffer is
  // allocated on first use, so a connection that never sends holds none.
  [[nodiscard]] std::pair<char*, std::size_t> prepare();
  void commit(std::size_t bytes);

  // The next whole segment without its CR, or nullopt when no CR is buffered. The view stays
  // valid until the next call of prepare().
  [[nodiscard]] std::optional<std::string_view> next_segment();

  // Bytes received after the last CR: the last segment when the peer closes.
  [[nodiscard]] std::string_view pending() const;
  // The peer closed: takes the pending bytes as the final segment, if there are any. From then
  // on the stream counts as ended.
  [[nodiscard]] std::optional<std::string_view> take_final();

  [[nodiscard]] bool too_long() const { return pending().size() > max_segment_bytes; }
  [[nodiscard]] bool allocated() const { return buffer_ != nullptr; }
  // take_final() was called: nothing more will come.
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this have been searched for a CR
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace tessarune::segment_reader
