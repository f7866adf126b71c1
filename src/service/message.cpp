#include "service/message.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "base/loggers.hpp"
#include "base/text.hpp"

namespace tessarune::service {
namespace {

constexpr std::string_view watchdog_prefix = "[ZEF WD";
constexpr std::string_view alarm_prefix = "[ZEF RCVALARM";

const std::shared_ptr<spdlog::logger>& message_log() {
  static const auto log = loggers::get("tessarune::service::message");
  return log;
}

tl::expected<PeerMessage, MessageError> decode_watchdog(std::string_view segment) {
  auto fail = tl::make_unexpected(MessageError::WatchdogDecodeError);
  auto first = segment.find(' ');
  if (first == std::string_view::npos) return fail;
  auto second = segment.find(' ', first + 1);
  if (second == std::string_view::npos) return fail;
  auto field = segment.substr(second + 1);
  field = field.substr(0, field.find(' '));
  auto minutes = text::parse_u32(field);
  if (!minutes) return fail;
  auto seconds = std::min<std::uint64_t>(std::uint64_t{*minutes} * 60, UINT32_MAX);
  return Watchdog{static_cast<std::uint32_t>(seconds)};
}

// The field before the next comma; `rest` moves past that comma. Nothing when no comma follows.
std::optional<std::string_view> take_field(std::string_view& rest) {
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto field = rest.substr(0, comma);
  rest.remove_prefix(comma + 1);
  return field;
}

tl::expected<PeerMessage, MessageError> decode_alarm(std::string_view segment) {
  auto fail = tl::make_unexpected(MessageError::AlarmDecodeError);
  std::string_view rest = segment;
  if (!take_field(rest)) return fail;  // the prefix field must be closed by a comma

  auto location_field = take_field(rest);
  if (!location_field) return fail;
  auto location = text::parse_u32(*location_field);
  if (!location) return fail;

  auto category_field = take_field(rest);
  if (!category_field) return fail;
  auto category = text::parse_u32(*category_field);
  if (!category || rest.empty()) return fail;

  Alarm alarm{*location, *category, AlarmKind::Recover, {}};
  // Only the first byte counts, so "Restore" and "Tx" are as good as "R" and "T". An empty kind
  // field shows up here as the comma that closes it.
  switch (rest.front()) {
    case 'R':
      alarm.alarm_kind = AlarmKind::Recover;
      break;
    case 'A':
      alarm.alarm_kind = AlarmKind::General;
      break;
    case 'T':
      alarm.alarm_kind = AlarmKind::Active;
      break;
    default:
      return fail;
  }

  // The kind and the unused fifth field; the text starts only after both.
  if (!take_field(rest) || !take_field(rest)) return alarm;

  // ZefVX does not quote its text, so a comma inside it looks like a field separator: the
  // pieces are joined back without it.
  alarm.message.reserve(rest.size());
  for (;;) {
    auto comma = rest.find(',');
    text::append_latin1_as_utf8(alarm.message, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // ZefVX closes its text with the bracket that opened the message.
  if (alarm.message.ends_with(']')) alarm.message.pop_back();
  return alarm;
}

// A segment's text for the log: control characters written out, so that no segment can start a
// log line of its own.
std::string escape_controls(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

[[noreturn]] void missing_slot(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

std::string_view kind_name(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::Recover:
      return "Recover";
    case AlarmKind::General:
      return "General";
    case AlarmKind::Active:
      return "Active";
  }
  return "?";
}

std::string_view error_text(MessageError error) {
  switch (error) {
    case MessageError::AlarmDecodeError:
      return "Failed to decode alarm: AlarmDecodeError";
    case MessageError::WatchdogDecodeError:
      return "Failed to decode watchdog: WatchdogDecodeError";
    case MessageError::InvalidInput:
      return "Received invalid input";
  }
  return "?";
}

tl::expected<PeerMessage, MessageError> decode_message(std::string_view segment) {
  if (segment.starts_with(watchdog_prefix)) return decode_watchdog(segment);
  if (segment.starts_with(alarm_prefix)) return decode_alarm(segment);
  return tl::make_unexpected(MessageError::InvalidInput);
}

asio::awaitable<tl::expected<std::string_view, std::string>> MessageService::call(
    std::string_view segment) {
  const auto& log = message_log();
  // Text that is not UTF-8 would garble the log file; it is still decoded and answered.
  if (text::is_valid_utf8(segment)) {
    log->info("Received from ZefVX: {}",
              escape_controls(loggers::cut_for_log(segment, max_logged_segment_bytes)));
  }

  auto message = decode_message(segment);
  if (!message) {
    auto text = error_text(message.error());
    log->info("Failed to decode message: {}", text);
    co_return tl::make_unexpected(std::string(text));
  }
  if (auto* alarm = std::get_if<Alarm>(&*message)) co_return co_await alarm_(std::move(*alarm));
  co_return co_await watchdog_(std::get<Watchdog>(*message).seconds);
}

MessageService MessageServiceBuilder::build() const {
  if (!alarm_) missing_slot("No value for alarm_service!");
  // A fixed text, misspelt slot name and all: the service has always stopped with it.
  if (!watchdog_) missing_slot("No value for watdog_service!");
  return MessageService(alarm_, watchdog_);
}

}  // namespace tessarune::service
