#include "restapi/error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/text.hpp"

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

bool RestError::may_pass() const {
  if (const auto* failure = transport()) {
    return failure->kind != TransportKind::InvalidUrl &&
           failure->kind != TransportKind::UnknownScheme;
  }
  const auto code = status();
  return code >= 500 || code == 408 || code == 429;
}

bool ListError::may_pass() const {
  const auto* failure = std::get_if<RestError>(&error);
  return failure && failure->may_pass();
}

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

}  // namespace tessarune::restapi
