/*
 * Collects received bytes in one buffer and cuts them at each CR, handing out views instead of
 * copies. The caller writes into the room prepare() returns, reports the count with commit(), then
 * calls next_segment() until it gives nullopt. The offsets keep begin_ <= scan_ <= end_
 * throughout.
 */
#include "segment_reader.hpp"

#include <cstring>

namespace tessarune::segment_reader {

std::pair<char*, std::size_t> SegmentReader::prepare() {
  if (!buffer_) {
    buffer_ = std::make_unique<char[]>(read_buffer_bytes);
    capacity_ = read_buffer_bytes;
  }
  if (begin_ == end_) {
    begin_ = scan_ = end_ = 0;
  } else if (end_ == capacity_ && begin_ > 0) {
    // Keep what follows the last CR: the next segment has started coming in.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    // Shifted with the data, so bytes already searched are not searched again.
    scan_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // A segment longer than the buffer: grow, bounded by the segment limit the caller checks.
    auto grown = std::make_unique<char[]>(capacity_ * 2);
    // begin_ is 0 here, or the move above would have made room, so the offsets stay valid.
    std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    capacity_ *= 2;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void SegmentReader::commit(std::size_t bytes) { end_ += bytes; }

std::optional<std::string_view> SegmentReader::next_segment() {
  if (!buffer_) return std::nullopt;
  const char* data = buffer_.get();
  auto* cr = static_cast<const char*>(std::memchr(data + scan_, '\r', end_ - scan_));
  if (!cr) {
    scan_ = end_;
    return std::nullopt;
  }
  std::string_view segment(data + begin_, static_cast<std::size_t>(cr - (data + begin_)));
  // With "ab\rcd" the CR is at 2: the view is "ab" and both offsets become 3.
  begin_ = scan_ = static_cast<std::size_t>(cr - data) + 1;
  return segment;
}

std::string_view SegmentReader::pending() const {
  if (!buffer_) return {};
  return std::string_view(buffer_.get() + begin_, end_ - begin_);
}

std::optional<std::string_view> SegmentReader::take_final() {
  ended_ = true;
  if (begin_ == end_) return std::nullopt;
  auto segment = pending();
  begin_ = scan_ = end_;
  return segment;
}

}  // namespace tessarune::segment_reader
