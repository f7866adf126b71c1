// restclient: the one HTTP client of the back end: bearer token, time limits, redirects, JSON
// bodies, and the outcome of every call with the texts callers log; also the alarm and watchdog
// records it posts.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "restapi/category.hpp"
#include "restapi/location.hpp"

namespace tessarune::restapi {

// The root certificates compiled into the program (generated at build time).
extern const unsigned char ca_bundle_pem[];
extern const std::size_t ca_bundle_pem_size;

// A final answer with a status below 400, or the answer inside a Status failure.
struct Response {
  std::uint16_t status = 0;
  std::string status_text;                     // the reason phrase of the status line
  std::string url;                             // the final URL, after redirects
  std::optional<std::string> redirected_from;  // the URL first requested, when redirected
  std::string body;

  // Response[status: 404, status_text: Not Found, url: http://host/Categories/Alarm]
  std::string debug() const;
  bool operator==(const Response&) const = default;
};

enum class TransportKind {
  InvalidUrl,
  UnknownScheme,
  Dns,
  ConnectionFailed,
  TooManyRedirects,
  BadStatus,
  BadHeader,
  Io,
};

// "Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed", "Too Many Redirects",
// "Bad Status", "Bad Header", "Network Error".
std::string_view kind_text(TransportKind kind);
// The enumeration case's own name ("InvalidUrl", ...), as debug forms show it.
std::string_view kind_name(TransportKind kind);

// No usable final response. None of the texts ever holds a header value.
struct TransportError {
  TransportKind kind = TransportKind::Io;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::string> source;  // the underlying OS, TLS or HTTP-layer error text
  bool operator==(const TransportError&) const = default;
};

enum class RestErrorKind { Status, Transport };

class RestError {
 public:
  // A final answer with status 400 or higher.
  explicit RestError(Response response);
  explicit RestError(TransportError error);

  RestErrorKind kind() const;
  // Status failures only; nullptr for Transport.
  const Response* response() const;
  // The status code of a Status failure; 0 for Transport.
  std::uint16_t status() const;
  // Transport failures only; nullptr for Status.
  const TransportError* transport() const;

  // Status: "<final url>: status code 404[ (redirected from <first url>)]".
  // Transport: "[<url>: ]<kind text>[: <message>][: <source>]".
  std::string text() const;
  // Status(404, Response[...]) or
  // Transport(Transport { kind: Io, message: None, url: Some("..."), source: Some("...") }).
  std::string debug() const;
  bool operator==(const RestError&) const = default;

 private:
  std::variant<Response, TransportError> detail_;
};

using Outcome = tl::expected<Response, RestError>;

// Ok(Response[...]) or Err(<failure debug form>), as the exchange log prints an outcome.
std::string debug(const Outcome& outcome);

// A list answer that came back but could not be used: "Failed to read JSON: ..." or, when the
// time limit ran out during the body, "timed out reading response".
struct ReadError {
  std::string text;
  bool operator==(const ReadError&) const = default;
};

// The failure of get_categories and get_locations.
struct ListError {
  std::variant<RestError, ReadError> error;

  std::string text() const;
  bool operator==(const ListError&) const = default;
};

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

// The one client of the back end. Calls are synchronous, bounded by 5 s each, safe from any
// thread, and never overlap (a second caller waits for the first). Nothing is logged.
class RestClient {
 public:
  // Removes at most one trailing "/" from `base_url`. Opens no connection and cannot fail.
  RestClient(std::string base_url, std::string token);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  tl::expected<Categories, ListError> get_categories() const;
  tl::expected<Locations, ListError> get_locations() const;
  Outcome create_category(Category category) const;
  Outcome update_category(Category category) const;
  Outcome delete_category(Category category) const;
  Outcome create_location(Location location) const;
  Outcome update_location(Location location) const;
  Outcome delete_location(Location location) const;
  Outcome post_alarm(ApiAlarm alarm) const;
  Outcome kick_watchdog(ApiWatchdog watchdog) const;

 private:
  class Agent;
  std::unique_ptr<Agent> agent_;
};

// JSON rules shared by the record modules.

// Compact, members in ascending byte order, only '"', '\\' and controls below U+0020 escaped.
std::string write_json(const nlohmann::json& value);

// One member of a flat object for write_flat_json: a text, a truth value or a number.
struct JsonMember {
  std::string_view name;
  std::variant<std::string_view, bool, std::uint32_t> value;
};
// The bytes write_json gives for the object of `members`, whose names come in ascending byte
// order. Written straight out: every alarm's body goes through here, and building a json value
// to dump it cost more than the rest of the relaying around the back-end call.
std::string write_flat_json(std::initializer_list<JsonMember> members);

// The shape of a list answer: {"<list_member>":[{"<field>":"<text>", ...}, ...]}. The names
// of the record types only appear in error descriptions.
struct ListShape {
  std::string_view record_name;  // "Locations"
  std::string_view list_member;  // "locations"
  std::string_view item_name;    // "Location"
  std::span<const std::string_view> fields;
};

// Reads a list answer into rows of field texts, in `shape.fields` order. Unknown members are
// skipped at every level. On failure returns the complete "Failed to read JSON: " text.
tl::expected<std::vector<std::vector<std::string>>, std::string> read_list(std::string_view body,
                                                                           const ListShape& shape);

}  // namespace tessarune::restapi
