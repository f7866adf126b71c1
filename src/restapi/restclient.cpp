#include "restapi/restclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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

void cut(std::string& text, std::size_t max_bytes) {
  text.resize(text::utf8_prefix(text, max_bytes).size());
}

}  // namespace

ApiAlarm prepare_alarm(ApiAlarm alarm) {
  cut(alarm.message, alarm_message_max_bytes);
  cut(alarm.unique_id, alarm_unique_id_max_bytes);
  cut(alarm.name, alarm_name_max_bytes);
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

std::string write_json(const nlohmann::json& value) {
  // Every text that reaches a body is valid UTF-8 by construction (cuts back off to whole
  // characters, names come from a parsed XML file); should a stray byte still get through, U+FFFD
  // keeps the body well-formed instead of failing the call.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void append_json_text(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(text, plain);
  out += '"';
}

}  // namespace

std::string write_flat_json(std::initializer_list<JsonMember> members) {
  const bool all_utf8 = std::all_of(members.begin(), members.end(), [](const JsonMember& m) {
    const auto* text = std::get_if<std::string_view>(&m.value);
    return text == nullptr || text::is_valid_utf8(*text);
  });
  if (!all_utf8) {
    // The rare stray byte takes the long way, for write_json's replacement of it.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& m : members) {
      std::visit([&](const auto& v) { object[std::string(m.name)] = v; }, m.value);
    }
    return write_json(object);
  }
  std::string out;
  out.reserve(256);
  out += '{';
  for (const auto& m : members) {
    if (out.size() > 1) out += ',';
    append_json_text(out, m.name);
    out += ':';
    if (const auto* text = std::get_if<std::string_view>(&m.value)) {
      append_json_text(out, *text);
    } else if (const auto* flag = std::get_if<bool>(&m.value)) {
      out += *flag ? "true" : "false";
    } else {
      out += std::to_string(std::get<std::uint32_t>(m.value));
    }
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading list answers.

namespace {

std::string with_position(std::string_view description, std::string_view body, std::size_t offset) {
  offset = std::min(offset, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = std::max<std::size_t>(1, offset - line_start);
  return fmt::format("Failed to read JSON: {} at line {} column {}", description, line, column);
}

// Counts how far the JSON lexer has read, so that semantic errors can name a position too.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  const char** furthest;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (at > *furthest) *furthest = at;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// SAX handler for {"<list>":[{"<field>":"<text>",...},...]}. It stops at the first fault and
// keeps its description; the lexer's own errors come through parse_error.
class ListReader {
 public:
  using json = nlohmann::json;

  ListReader(const ListShape& shape, std::string_view body, const char** furthest)
      : shape_(shape),
        body_(body),
        furthest_(furthest),
        row_(shape.fields.size()),
        seen_(shape.fields.size()) {}

  std::vector<std::vector<std::string>>& rows() { return rows_; }
  const std::optional<std::string>& error() const { return error_; }

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(json::number_integer_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(fmt::format("integer `{}`", value));
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    return number(fmt::format("floating point `{}`", raw));
  }
  bool binary(json::binary_t&) { return scalar("bytes"); }

  bool string(std::string& value) {
    if (skipping()) return true;
    if (state_ == State::Field) {
      row_[field_] = std::move(value);
      state_ = State::ItemKeys;
      return true;
    }
    return scalar("string " + text::debug_quoted(value));
  }

  bool start_object(std::size_t) {
    if (enter_skipped()) return true;
    switch (state_) {
      case State::Root:
        state_ = State::RootKeys;
        return true;
      case State::Items:
        std::fill(seen_.begin(), seen_.end(), false);
        state_ = State::ItemKeys;
        return true;
      default:
        return wrong_type("map");
    }
  }

  bool start_array(std::size_t) {
    if (enter_skipped()) return true;
    if (state_ != State::List) return wrong_type("sequence");
    state_ = State::Items;
    return true;
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    if (state_ == State::RootKeys) {
      if (name != shape_.list_member) return skip_next();
      if (list_seen_) return fail(fmt::format("duplicate field `{}`", name));
      list_seen_ = true;
      state_ = State::List;
      return true;
    }
    auto it = std::find(shape_.fields.begin(), shape_.fields.end(), name);
    if (it == shape_.fields.end()) return skip_next();
    field_ = static_cast<std::size_t>(it - shape_.fields.begin());
    if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", name));
    seen_[field_] = true;
    state_ = State::Field;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return leave_skipped();
    if (state_ == State::RootKeys) {
      if (!list_seen_) return fail(fmt::format("missing field `{}`", shape_.list_member));
      state_ = State::Done;
      return true;
    }
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", shape_.fields[i]));
    }
    rows_.push_back(row_);
    state_ = State::Items;
    return true;
  }

  bool end_array() {
    if (skip_depth_ > 0) return leave_skipped();
    state_ = State::RootKeys;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // nlohmann prefixes its own position ("parse error at line 1, column 2: "); ours follows.
    std::string_view what = e.what();
    std::string_view detail = what;
    if (auto at = what.find("parse error"); at != std::string_view::npos) {
      if (auto colon = what.find(": ", at); colon != std::string_view::npos) {
        detail = what.substr(colon + 2);
      }
    }
    // The lexer quotes what it last read, which may be the very bytes that are not UTF-8; the
    // text goes to the log, so that part is left out then.
    if (!text::is_valid_utf8(detail)) detail = detail.substr(0, detail.find("; last read:"));
    error_ = with_position(detail, body_, position);
    return false;
  }

 private:
  enum class State { Root, RootKeys, List, Items, ItemKeys, Field, Done };

  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }
  bool skip_next() {
    skip_next_ = true;
    return true;
  }
  bool enter_skipped() {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    return false;
  }
  bool leave_skipped() {
    --skip_depth_;
    return true;
  }

  bool scalar(std::string_view what) { return skipping() || wrong_type(what); }

  // The lexer has read one character past a number to see where it ends; the number's own
  // position is one earlier unless the input ended right after it.
  bool number(const std::string& what) {
    if (skipping()) return true;
    std::size_t offset = consumed();
    if (offset > 0) {
      char last = body_[offset - 1];
      bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                            last == 'E' || last == '+' || last == '-';
      if (!part_of_number) --offset;
    }
    return fail(describe_wrong_type(what), offset);
  }

  bool wrong_type(std::string_view what) { return fail(describe_wrong_type(what)); }

  std::string describe_wrong_type(std::string_view what) const {
    std::string expected;
    switch (state_) {
      case State::Root:
        expected = fmt::format("struct {}", shape_.record_name);
        break;
      case State::List:
        expected = "a sequence";
        break;
      case State::Items:
        expected = fmt::format("struct {}", shape_.item_name);
        break;
      default:
        expected = "a string";
        break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
  }

  std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - body_.data()); }

  bool fail(std::string description) { return fail(std::move(description), consumed()); }
  bool fail(std::string description, std::size_t offset) {
    error_ = with_position(description, body_, offset);
    return false;
  }

  const ListShape& shape_;
  std::string_view body_;
  const char** furthest_;
  State state_ = State::Root;
  bool list_seen_ = false;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  std::size_t field_ = 0;
  std::vector<std::string> row_;
  std::vector<bool> seen_;
  std::vector<std::vector<std::string>> rows_;
  std::optional<std::string> error_;
};

}  // namespace

tl::expected<std::vector<std::vector<std::string>>, std::string> read_list(std::string_view body,
                                                                           const ListShape& shape) {
  const char* furthest = body.data();
  ListReader reader(shape, body, &furthest);
  TrackingIterator first{body.data(), &furthest};
  TrackingIterator last{body.data() + body.size(), &furthest};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    return tl::make_unexpected(with_position(e.what(), body, body.size()));
  }
  if (!ok || reader.error()) {
    return tl::make_unexpected(
        reader.error().value_or(with_position("unexpected end of input", body, body.size())));
  }
  return std::move(reader.rows());
}

// ---------------------------------------------------------------------------------------------
// The HTTP agent.

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto call_limit = std::chrono::milliseconds(5000);
constexpr long connect_limit_ms = 5000;
constexpr int max_redirects = 4;
constexpr const char* user_agent = "tessarune/" TESSARUNE_VERSION;
constexpr const char* json_content_type = "Content-Type: application/json";

enum class Method { Get, Post, Put, Delete };

// A value must not be able to end its header line or smuggle bytes the peer might misread.
bool is_sendable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// What one request/response round trip left behind; filled from libcurl's callbacks.
struct Hop {
  long status = 0;
  std::string status_text;
  std::string location;
  bool status_line_seen = false;
  bool headers_done = false;  // the header block of a final (non-1xx) answer is complete
  bool connected = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer may have come before it.
      hop.status_line_seen = true;
      hop.location.clear();
      hop.status = 0;
      hop.status_text.clear();
      auto code_at = line.find(' ');
      if (code_at != std::string_view::npos) {
        auto rest = line.substr(code_at + 1);
        auto reason_at = rest.find(' ');
        auto code = text::parse_u32(trim(rest.substr(0, reason_at)));
        hop.status = code ? static_cast<long>(*code) : 0;
        if (reason_at != std::string_view::npos) hop.status_text = trim(rest.substr(reason_at + 1));
      }
    } else if (trim(line).empty()) {
      if (hop.status >= 200) hop.headers_done = true;
    } else if (auto colon = line.find(':');
               colon != std::string_view::npos &&
               equals_ignoring_case(line.substr(0, colon), "Location")) {
      hop.location = trim(line.substr(colon + 1));
    }
  } catch (...) {
    return 0;  // aborts the transfer; nothing may unwind into libcurl
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    static_cast<Hop*>(user)->body.append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

int on_connected(void* user, char*, char*, int, int) noexcept {
  static_cast<Hop*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

TransportKind kind_of(CURLcode code, const Hop& hop) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return TransportKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportKind::Dns;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportKind::ConnectionFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return hop.connected ? TransportKind::Io : TransportKind::ConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer that is no HTTP/1.x ("HTTP/0.9")
      return TransportKind::BadStatus;
    case CURLE_WEIRD_SERVER_REPLY:
      return hop.status_line_seen ? TransportKind::BadHeader : TransportKind::BadStatus;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportKind::TooManyRedirects;
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportKind::BadHeader;
    default:
      return TransportKind::Io;
  }
}

}  // namespace

namespace {

struct Result {
  Outcome outcome;
  // Set when the answer's status was below 400 but its body could not be read to the end.
  std::optional<std::string> body_failure;
};

Result failure(TransportKind kind, std::optional<std::string> message,
               std::optional<std::string> url, std::optional<std::string> source = std::nullopt) {
  return {tl::make_unexpected(RestError(
              TransportError{kind, std::move(message), std::move(url), std::move(source)})),
          {}};
}

// nullptr when any line could not be added: a list missing a line must never be sent.
curl_slist* header_list(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    auto* longer = curl_slist_append(list, line);
    if (!longer) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

}  // namespace

class RestClient::Agent {
 public:
  Agent(std::string base_url, std::string token) : base_url_(std::move(base_url)) {
    if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    std::string authorization = "Bearer " + token;
    authorization_ok_ = is_sendable_header_value(authorization);
    std::string auth_line = "Authorization: " + authorization;
    // "Expect:" off: a POST must not wait for a "100 Continue" that a back end may never send.
    auth_headers_ = header_list({auth_line.c_str()});
    auth_body_headers_ = header_list({auth_line.c_str(), json_content_type, "Expect:"});
    body_headers_ = header_list({json_content_type, "Expect:"});

    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    url_ = curl_url();
    if (curl_) configure();
  }

  ~Agent() {
    if (curl_) curl_easy_cleanup(curl_);
    if (url_) curl_url_cleanup(url_);
    for (auto* list : {auth_headers_, auth_body_headers_, body_headers_}) curl_slist_free_all(list);
  }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Result call(Method method, std::string_view path, std::string body) {
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + call_limit;
    std::string url = base_url_;
    url += path;
    std::optional<std::string> first_url;
    bool with_body = method == Method::Post || method == Method::Put;

    if (!curl_ || !url_ || !auth_headers_ || !auth_body_headers_ || !body_headers_) {
      return failure(TransportKind::Io, "cannot set up the HTTP client", std::nullopt);
    }
    if (auto bad = set_url(url, false)) return std::move(*bad);
    if (!authorization_ok_) {
      return failure(TransportKind::BadHeader,
                     "the value of header Authorization has a character other than tab or "
                     "printable ASCII",
                     url);
    }

    for (int redirects = 0;; ++redirects) {
      curl_slist* headers = first_url ? (with_body ? body_headers_ : nullptr)
                                      : (with_body ? auth_body_headers_ : auth_headers_);
      auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (remaining <= 0) {
        return failure(TransportKind::Io, std::nullopt, url, "the call's time limit ran out");
      }
      hop_ = Hop{};
      error_[0] = '\0';
      curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
      set_method(method, with_body ? &body : nullptr);
      CURLcode code = curl_easy_perform(curl_);

      if (!hop_.headers_done) {
        std::string source = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
        return failure(code == CURLE_OK ? TransportKind::BadStatus : kind_of(code, hop_),
                       std::nullopt, url, std::move(source));
      }
      if (is_followed_redirect(hop_.status) && !hop_.location.empty()) {
        if (redirects == max_redirects) {
          return failure(TransportKind::TooManyRedirects,
                         fmt::format("reached max redirects ({})", max_redirects + 1), url);
        }
        auto next = resolve(hop_.location);
        if (!next) return std::move(next.error());
        if (!first_url) first_url = url;
        url = std::move(*next);
        if (hop_.status != 307 && hop_.status != 308) {
          method = Method::Get;
          with_body = false;
        }
        continue;
      }

      Response response{static_cast<std::uint16_t>(hop_.status), std::move(hop_.status_text),
                        std::move(url), std::move(first_url), std::move(hop_.body)};
      if (response.status >= 400) return {tl::make_unexpected(RestError(std::move(response))), {}};
      std::optional<std::string> body_failure;
      if (code == CURLE_OPERATION_TIMEDOUT) {
        body_failure = "timed out reading response";
      } else if (code != CURLE_OK) {
        body_failure = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
      }
      return {std::move(response), std::move(body_failure)};
    }
  }

 private:
  void configure() {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed here, so that the next request can go without the token.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy disables the proxy environment variables as well.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, user_agent);
    // Trust only the roots compiled in (use_roots); the machine's store is never opened.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_CURLU, url_);
  }

  // Parses `url` into the handle that libcurl requests. The same URL as the previous call is not
  // parsed again: the alarm path posts to one URL all day.
  std::optional<Result> set_url(const std::string& url, bool force) {
    if (!force && url_ok_ && url == url_text_) return std::nullopt;
    url_ok_ = false;
    url_text_ = url;
    CURLUcode rc = curl_url_set(url_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return failure(TransportKind::InvalidUrl, "failed to parse " + text::debug_quoted(url),
                     std::nullopt, curl_url_strerror(rc));
    }
    bool tls = false;
    if (auto bad = check_scheme(url_, url, tls)) return bad;
    use_roots(tls);
    url_ok_ = true;
    return std::nullopt;
  }

  // Only a TLS request is given the roots. libcurl copies a CA blob into every transfer it sets
  // up, reused connection or not: 200 KB of copying per call that plain HTTP has no use for.
  void use_roots(bool tls) {
    if (tls == roots_given_) return;
    curl_blob roots{const_cast<unsigned char*>(ca_bundle_pem), ca_bundle_pem_size,
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, tls ? &roots : nullptr);
    roots_given_ = tls;
  }

  static std::optional<Result> check_scheme(CURLU* handle, const std::string& url, bool& tls) {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
      return failure(TransportKind::InvalidUrl, "failed to parse " + text::debug_quoted(url),
                     std::nullopt, "no scheme");
    }
    std::string_view name(scheme);
    bool known = name == "http" || name == "https";
    tls = name == "https";
    std::string shown(name);
    curl_free(scheme);
    if (!known) {
      return failure(TransportKind::UnknownScheme, "scheme " + shown + " is not http or https",
                     url);
    }
    return std::nullopt;
  }

  // The absolute URL a Location header points to, resolved against the current request.
  tl::expected<std::string, Result> resolve(const std::string& location) {
    CURLU* next = curl_url_dup(url_);
    if (!next)
      return tl::make_unexpected(failure(TransportKind::Io, "out of memory", std::nullopt));
    std::string resolved;
    CURLUcode rc = curl_url_set(next, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
      char* text = nullptr;
      rc = curl_url_get(next, CURLUPART_URL, &text, 0);
      if (rc == CURLUE_OK) {
        resolved = text;
        curl_free(text);
      }
    }
    curl_url_cleanup(next);
    if (rc != CURLUE_OK) {
      return tl::make_unexpected(failure(TransportKind::InvalidUrl,
                                         "failed to parse " + text::debug_quoted(location),
                                         std::nullopt, curl_url_strerror(rc)));
    }
    if (auto bad = set_url(resolved, true)) return tl::make_unexpected(std::move(*bad));
    return resolved;
  }

  void set_method(Method method, const std::string* body) {
    switch (method) {
      case Method::Get:
      case Method::Delete:
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
      case Method::Put:
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body ? body->data() : "");
        break;
    }
    const char* custom = method == Method::Put      ? "PUT"
                         : method == Method::Delete ? "DELETE"
                                                    : nullptr;
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, custom);
  }

  std::mutex mutex_;
  std::string base_url_;
  bool authorization_ok_ = false;
  curl_slist* auth_headers_ = nullptr;
  curl_slist* auth_body_headers_ = nullptr;
  curl_slist* body_headers_ = nullptr;
  CURL* curl_ = nullptr;
  CURLU* url_ = nullptr;
  std::string url_text_;
  bool url_ok_ = false;
  bool roots_given_ = false;
  Hop hop_;
  char error_[CURL_ERROR_SIZE] = {};
};

// ---------------------------------------------------------------------------------------------
// Operations.

namespace {

template <class Record>
tl::expected<Record, ListError> read_answer(
    Result result, tl::expected<Record, std::string> (*read)(std::string_view)) {
  if (!result.outcome) return tl::make_unexpected(ListError{std::move(result.outcome.error())});
  if (result.body_failure) return tl::make_unexpected(ListError{ReadError{*result.body_failure}});
  return read(result.outcome->body).map_error([](std::string text) {
    return ListError{ReadError{std::move(text)}};
  });
}

}  // namespace

RestClient::RestClient(std::string base_url, std::string token)
    : agent_(std::make_unique<Agent>(std::move(base_url), std::move(token))) {}

RestClient::~RestClient() = default;

tl::expected<Categories, ListError> RestClient::get_categories() const {
  return read_answer(agent_->call(Method::Get, "/Categories", {}), read_categories);
}

tl::expected<Locations, ListError> RestClient::get_locations() const {
  return read_answer(agent_->call(Method::Get, "/Locations", {}), read_locations);
}

Outcome RestClient::create_category(Category category) const {
  return agent_
      ->call(Method::Post, "/Categories", category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::update_category(Category category) const {
  auto path = category_path(category);
  return agent_->call(Method::Put, path, category_body(prepare_category(std::move(category))))
      .outcome;
}

Outcome RestClient::delete_category(Category category) const {
  return agent_->call(Method::Delete, category_path(category), {}).outcome;
}

Outcome RestClient::create_location(Location location) const {
  return agent_
      ->call(Method::Post, "/Locations", location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::update_location(Location location) const {
  auto path = location_path(location);
  return agent_->call(Method::Put, path, location_body(prepare_location(std::move(location))))
      .outcome;
}

Outcome RestClient::delete_location(Location location) const {
  return agent_->call(Method::Delete, location_path(location), {}).outcome;
}

Outcome RestClient::post_alarm(ApiAlarm alarm) const {
  return agent_
      ->call(Method::Post, "/Categories/Alarm", alarm_body(prepare_alarm(std::move(alarm))))
      .outcome;
}

Outcome RestClient::kick_watchdog(ApiWatchdog watchdog) const {
  return agent_
      ->call(Method::Post, "/Interface/Watchdog", watchdog_body(prepare_watchdog(watchdog)))
      .outcome;
}

}  // namespace tessarune::restapi
