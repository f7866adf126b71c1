// Decoding of one received segment: any bytes a peer may send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "service/message.hpp"

namespace {

using tessarune::fuzz::check;
using namespace tessarune::service;

constexpr std::string_view watchdog_prefix = "[ZEF WD";
constexpr std::string_view alarm_prefix = "[ZEF RCVALARM";

// The decoded text back as the bytes that produced it; every character is below U+0100.
std::string utf8_as_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    check(i + 1 < utf8.size() && (byte == 0xC2 || byte == 0xC3),
          "alarm text holds a character outside ISO 8859-1");
    out.push_back(static_cast<char>(((byte & 0x03) << 6) | (utf8[++i] & 0x3F)));
  }
  return out;
}

char kind_letter(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::Recover:
      return 'R';
    case AlarmKind::General:
      return 'A';
    case AlarmKind::Active:
      return 'T';
  }
  return '?';
}

// Whatever decodes must come out the same when written again in the plainest form; this catches
// a decoder that reads a field from the wrong place or loses bytes of the text.
void check_alarm(const Alarm& alarm) {
  check(tessarune::text::is_valid_utf8(alarm.message), "alarm text is not valid UTF-8");
  check(alarm.message.find(',') == std::string::npos, "alarm text kept a field comma");
  // The trailing "]" is added because decoding removes exactly one at the end.
  std::string again = std::string(alarm_prefix) + "," + std::to_string(alarm.location_id) + "," +
                      std::to_string(alarm.category_id) + "," + kind_letter(alarm.alarm_kind) +
                      ",unused," + utf8_as_latin1(alarm.message) + "]";
  auto decoded = decode_message(again);
  check(decoded && std::holds_alternative<Alarm>(*decoded) && std::get<Alarm>(*decoded) == alarm,
        "a decoded alarm does not decode the same when written again");
}

void check_watchdog(const Watchdog& watchdog) {
  constexpr std::uint32_t held = 4294967295;
  check(watchdog.seconds == held || watchdog.seconds % 60 == 0,
        "watchdog interval is no whole number of minutes");
  std::uint32_t minutes = watchdog.seconds == held ? 71582789 : watchdog.seconds / 60;
  auto decoded = decode_message(std::string(watchdog_prefix) + " " + std::to_string(minutes));
  check(decoded && std::holds_alternative<Watchdog>(*decoded) &&
            std::get<Watchdog>(*decoded) == watchdog,
        "a decoded watchdog does not decode the same when written again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view segment(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_message(segment);

  // The prefix alone decides the kind of message and so the kind of failure.
  if (segment.starts_with(watchdog_prefix)) {
    check(decoded ? std::holds_alternative<Watchdog>(*decoded)
                  : decoded.error() == MessageError::WatchdogDecodeError,
          "a watchdog segment gave another kind of result");
  } else if (segment.starts_with(alarm_prefix)) {
    check(decoded ? std::holds_alternative<Alarm>(*decoded)
                  : decoded.error() == MessageError::AlarmDecodeError,
          "an alarm segment gave another kind of result");
  } else {
    check(!decoded && decoded.error() == MessageError::InvalidInput,
          "a segment without a known prefix was not invalid input");
  }

  if (decoded) {
    if (const auto* alarm = std::get_if<Alarm>(&*decoded)) check_alarm(*alarm);
    if (const auto* watchdog = std::get_if<Watchdog>(&*decoded)) check_watchdog(*watchdog);
  }
  return 0;
}
