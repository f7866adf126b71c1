// error: the outcome of a back-end call (the final answer or why there is none) and the display
// and debug texts that callers log for it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

namespace tessarune::restapi {

// A final answer that counts as success (below 400 for a GET, 2xx for a write), or the answer
// inside a Status failure. The URLs are in their shown form (shown_url): no user information, no
// query value.
struct Response {
  std::uint16_t status = 0;
  std::string status_text;                     // the reason phrase of the status line
  std::string url;                             // the final URL, after redirects
  std::optional<std::string> redirected_from;  // the URL first requested, when redirected
  std::string body;                            // kept for list answers only; else empty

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
  std::optional<std::string> url;     // shown form, as Response's
  std::optional<std::string> source;  // the underlying OS, TLS or HTTP-layer error text
  bool operator==(const TransportError&) const = default;
};

enum class RestErrorKind { Status, Transport };

class RestError {
 public:
  // A final answer with status 400 or higher, or one that ends a write without a 2xx.
  explicit RestError(Response response);
  explicit RestError(TransportError error);

  RestErrorKind kind() const;
  // Status failures only; nullptr for Transport.
  const Response* response() const;
  // The status code of a Status failure; 0 for Transport.
  std::uint16_t status() const;
  // Transport failures only; nullptr for Status.
  const TransportError* transport() const;
  // Whether the same call may succeed later by itself: no usable answer (unless the URL itself
  // cannot be used), 5xx, 408 or 429. Any other 4xx is the back end refusing for good.
  [[nodiscard]] bool may_pass() const;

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
  // As RestError's; an answer that cannot be read is the back end's own doing and stays so.
  [[nodiscard]] bool may_pass() const;
  bool operator==(const ListError&) const = default;
};

}  // namespace tessarune::restapi
