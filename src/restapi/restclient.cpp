#include "restapi/restclient.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tessarune::restapi {

std::string_view kind_text(TransportKind kind) {
  switch (kind) {
    case TransportKind::InvalidUrl:
      return "Bad URL";
    case TransportKind::UnknownScheme:
      return "Unknown Scheme";
    case TransportKind::Dns:
      return "Dns Failed";
    case TransportKind::ConnectionFailed:
      return "Connection Failed";
    case TransportKind::TooManyRedirects:
      return "Too Many Redirects";
    case TransportKind::BadStatus:
      return "Bad Status";
    case TransportKind::BadHeader:
      return "Bad Header";
    case TransportKind::Io:
      return "Network Error";
  }
  return "Network Error";
}

std::string_view kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::InvalidUrl:
      return "InvalidUrl";
    case TransportKind::UnknownScheme:
      return "UnknownScheme";
    case TransportKind::Dns:
      return "Dns";
    case TransportKind::ConnectionFailed:
      return "ConnectionFailed";
    case TransportKind::TooManyRedirects:
      return "TooManyRedirects";
    case TransportKind::BadStatus:
      return "BadStatus";
    case TransportKind::BadHeader:
      return "BadHeader";
    case TransportKind::Io:
      return "Io";
  }
  return "Io";
}

std::string Response::debug() const {
  return fmt::format("Response[status: {}, status_text: {}, url: {}]", status, status_text, url);
}

RestError::RestError(Response response) : detail_(std::move(response)) {}
RestError::RestError(TransportError error) : detail_(std::move(error)) {}

RestErrorKind RestError::kind() const {
  return std::holds_alternative<Response>(detail_) ? RestErrorKind::Status
                                                   : RestErrorKind::Transport;
}

const Response* RestError::response() const { return std::get_if<Response>(&detail_); }

std::uint16_t RestError::status() const {
  const auto* r = response();
  return r ? r->status : 0;
}

const TransportError* RestError::transport() const { return std::get_if<TransportError>(&detail_); }

std::string RestError::text() const {
  if (const auto* r = response()) {
    std::string out = fmt::format("{}: status code {}", r->url, r->status);
    if (r->redirected_from)
      fmt::format_to(std::back_inserter(out), " (redirected from {})", *r->redirected_from);
    return out;
  }
  const auto& t = std::get<TransportError>(detail_);
  std::string out;
  if (t.url) out = *t.url + ": ";
  out += kind_text(t.kind);
  if (t.message) out += ": " + *t.message;
  if (t.source) out += ": " + *t.source;
  return out;
}

std::string RestError::debug() const {
  if (const auto* r = response()) return fmt::format("Status({}, {})", r->status, r->debug());
  const auto& t = std::get<TransportError>(detail_);
  auto optional = [](const std::optional<std::string>& value) {
    return value ? "Some(" + text::debug_quoted(*value) + ")" : std::string("None");
  };
  return fmt::format("Transport(Transport {{ kind: {}, message: {}, url: {}, source: {} }})",
                     kind_name(t.kind), optional(t.message), optional(t.url), optional(t.source));
}

std::string debug(const Outcome& outcome) {
  return outcome ? "Ok(" + outcome->debug() + ")" : "Err(" + outcome.error().debug() + ")";
}

std::string ListError::text() const {
  if (const auto* rest = std::get_if<RestError>(&error)) return rest->text();
  return std::get<ReadError>(error).text;
}

std::string ApiAlarm::debug() const {
  std::string out = alarm_value ? "ApiAlarm { alarm_value: true, category_topic: "
                                : "ApiAlarm { alarm_value: false, category_topic: ";
  text::append_quoted(out, category_topic);
  out += ", location_custom_id: ";
  text::append_quoted(out, location_custom_id);
  out += ", message: ";
  text::append_quoted(out, message);
  out += ", name: ";
  text::append_quoted(out, name);
  out += ", unique_id: ";
  text::append_quoted(out, unique_id);
  out += " }";
  return out;
}

std::string ApiWatchdog::debug() const {
  return fmt::format("ApiWatchdog {{ next_kick_before_secs: {} }}", next_kick_before_secs);
}

ApiAlarm prepare_alarm(ApiAlarm alarm) { return alarm; }
std::string alarm_body(const ApiAlarm&) { return {}; }
ApiWatchdog prepare_watchdog(ApiWatchdog watchdog) { return watchdog; }
std::string watchdog_body(const ApiWatchdog&) { return {}; }

std::string write_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<std::vector<std::vector<std::string>>, std::string> read_list(std::string_view,
                                                                           const ListShape&) {
  return tl::make_unexpected(std::string("Failed to read JSON: not implemented"));
}

class RestClient::Agent {};

RestClient::RestClient(std::string, std::string) : agent_(std::make_unique<Agent>()) {}
RestClient::~RestClient() = default;

namespace {
Outcome not_ready() { return tl::make_unexpected(RestError(TransportError{})); }
}  // namespace

tl::expected<Categories, ListError> RestClient::get_categories() const {
  return tl::make_unexpected(ListError{RestError(TransportError{})});
}
tl::expected<Locations, ListError> RestClient::get_locations() const {
  return tl::make_unexpected(ListError{RestError(TransportError{})});
}
Outcome RestClient::create_category(Category) const { return not_ready(); }
Outcome RestClient::update_category(Category) const { return not_ready(); }
Outcome RestClient::delete_category(Category) const { return not_ready(); }
Outcome RestClient::create_location(Location) const { return not_ready(); }
Outcome RestClient::update_location(Location) const { return not_ready(); }
Outcome RestClient::delete_location(Location) const { return not_ready(); }
Outcome RestClient::post_alarm(ApiAlarm) const { return not_ready(); }
Outcome RestClient::kick_watchdog(ApiWatchdog) const { return not_ready(); }

}  // namespace tessarune::restapi
