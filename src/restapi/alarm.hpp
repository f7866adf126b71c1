// alarm: the back end's alarm and watchdog records, and how each is prepared and written for the
// request that posts it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessarune::restapi {

// One alarm event. Fields in the order of its debug form.
struct ApiAlarm {
  bool alarm_value = false;
  std::string category_topic;
  std::string location_custom_id;
  std::string message;
  std::string name;
  std::string unique_id;

  // ApiAlarm { alarm_value: true, category_topic: "3", ..., unique_id: "..." }
  std::string debug() const;
  bool operator==(const ApiAlarm&) const = default;
};

struct ApiWatchdog {
  std::uint32_t next_kick_before_secs = 0;

  // ApiWatchdog { next_kick_before_secs: 10 }
  std::string debug() const;
  bool operator==(const ApiWatchdog&) const = default;
};

inline constexpr std::size_t alarm_message_max_bytes = 100;
inline constexpr std::size_t alarm_unique_id_max_bytes = 120;
inline constexpr std::size_t alarm_name_max_bytes = 40;
inline constexpr std::uint32_t watchdog_min_secs = 30;
inline constexpr std::uint32_t watchdog_max_secs = 3600;

// The copy post_alarm sends: message cut to 100 bytes, unique_id cut to 120 bytes and then every
// character but ASCII letters, digits, "-", "_", "{" and "}" replaced by one "_", name cut to 40
// bytes. Cuts never split a UTF-8 character.
ApiAlarm prepare_alarm(ApiAlarm alarm);
std::string alarm_body(const ApiAlarm& prepared);

// The copy kick_watchdog sends: the interval held within 30..3600.
ApiWatchdog prepare_watchdog(ApiWatchdog watchdog);
std::string watchdog_body(const ApiWatchdog& prepared);

}  // namespace tessarune::restapi
