#include "restapi/alarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/text.hpp"
#include "restapi/json.hpp"

namespace tessarune::restapi {

std::string ApiAlarm::debug() const {
  return text::debug_record("ApiAlarm", {{"alarm_value", alarm_value ? "true" : "false", false},
                                         {"category_topic", category_topic},
                                         {"location_custom_id", location_custom_id},
                                         {"message", message},
                                         {"name", name},
                                         {"unique_id", unique_id}});
}

std::string ApiWatchdog::debug() const {
  return fmt::format("ApiWatchdog {{ next_kick_before_secs: {} }}", next_kick_before_secs);
}

namespace {

bool is_unique_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '{' || c == '}';
}

// Bytes in the UTF-8 sequence that `lead` starts; a stray continuation byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One "_" per character, so a non-ASCII letter never turns into several marks.
std::string clean_unique_id(std::string_view cut) {
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    auto c = static_cast<unsigned char>(cut[i]);
    if (is_unique_id_char(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    std::size_t end = std::min(cut.size(), i + sequence_length(c));
    ++i;
    while (i < end && (static_cast<unsigned char>(cut[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

}  // namespace

ApiAlarm prepare_alarm(ApiAlarm alarm) {
  text::cut_utf8(alarm.message, alarm_message_max_bytes);
  text::cut_utf8(alarm.unique_id, alarm_unique_id_max_bytes);
  text::cut_utf8(alarm.name, alarm_name_max_bytes);
  alarm.unique_id = clean_unique_id(alarm.unique_id);
  return alarm;
}

std::string alarm_body(const ApiAlarm& prepared) {
  return write_flat_json({{"alarm_value", prepared.alarm_value},
                          {"category_topic", prepared.category_topic},
                          {"location_custom_id", prepared.location_custom_id},
                          {"message", prepared.message},
                          {"name", prepared.name},
                          {"unique_id", prepared.unique_id}});
}

ApiWatchdog prepare_watchdog(ApiWatchdog watchdog) {
  watchdog.next_kick_before_secs =
      std::clamp(watchdog.next_kick_before_secs, watchdog_min_secs, watchdog_max_secs);
  return watchdog;
}

std::string watchdog_body(const ApiWatchdog& prepared) {
  return write_flat_json({{"next_kick_before_secs", prepared.next_kick_before_secs}});
}

}  // namespace tessarune::restapi
