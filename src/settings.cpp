#include "settings.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "platform/os.hpp"

namespace tessarune::settings {
namespace {

// The required keys first, in the order the presence test reports the first missing one; the
// optional ones after them.
constexpr std::array<std::string_view, 10> key_names{
    "ServerAddress", "RestApiUrl",    "BearerToken", "ZefFile",   "AllowedSenders",
    "StatusAddress", "TrustedCaFile", "ProxyUrl",    "StateFile", "SkipRevocationCheck"};
constexpr std::size_t required_keys = 4;

// The parser runs without namespace processing, so a prefix nobody declared is not an error; the
// key is whatever follows the last colon.
std::optional<std::size_t> key_of(std::string_view qualified_name) {
  const auto colon = qualified_name.rfind(':');
  const auto local =
      colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
  for (std::size_t i = 0; i < key_names.size(); ++i) {
    if (local == key_names[i]) return i;
  }
  return std::nullopt;
}

class Reader {
 public:
  Reader() : parser_(XML_ParserCreate("UTF-8"), &XML_ParserFree) {}

  tl::expected<Settings, SettingsError> read(std::string_view text) {
    if (!parser_) return tl::make_unexpected(SettingsError{"Syntax: out of memory"});
    XML_Parser p = parser_.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(p, &Reader::on_text);

    // XML_Parse takes an int length, so a document beyond that is fed in pieces.
    constexpr std::size_t max_piece = INT_MAX / 2;
    XML_Status status = XML_STATUS_OK;
    do {
      const auto piece = std::min(text.size(), max_piece);
      const bool last = piece == text.size();
      status = XML_Parse(p, text.data(), static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
      text.remove_prefix(piece);
    } while (status == XML_STATUS_OK && !text.empty());

    if (out_of_memory_) return tl::make_unexpected(SettingsError{"Syntax: out of memory"});
    if (error_) return tl::make_unexpected(SettingsError{std::move(*error_)});
    if (state_ == State::Done) {
      return Settings{std::move(*values_[0]), std::move(*values_[1]), std::move(*values_[2]),
                      std::move(*values_[3]), std::move(values_[4]),  std::move(values_[5]),
                      std::move(values_[6]),  std::move(values_[7]),  std::move(values_[8]),
                      std::move(values_[9])};
    }
    const auto code = status == XML_STATUS_OK ? XML_ERROR_NO_ELEMENTS : XML_GetErrorCode(p);
    std::string message = "Syntax: ";
    message += XML_ErrorString(code);
    message += " at line " + std::to_string(XML_GetCurrentLineNumber(p));
    // Expat counts columns from 0; people and editors count from 1.
    message += " column " + std::to_string(XML_GetCurrentColumnNumber(p) + 1);
    return tl::make_unexpected(SettingsError{std::move(message)});
  }

 private:
  enum class State { BeforeRoot, InRoot, InValue, Skipping, Done };

  // The callbacks run inside Expat's C frames: nothing may unwind through them.
  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Reader*>(data);
    // Expat still reports the end of an empty element after a stop in its start.
    if (self->stopped_) return;
    try {
      self->start(name, attributes);
    } catch (...) {
      self->abort_out_of_memory();
    }
  }
  static void XMLCALL on_end(void* data, const XML_Char*) {
    auto* self = static_cast<Reader*>(data);
    if (self->stopped_) return;
    try {
      self->end();
    } catch (...) {
      self->abort_out_of_memory();
    }
  }
  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Reader*>(data);
    try {
      if (!self->stopped_ && self->state_ == State::InValue) {
        self->value_text_.append(text, static_cast<std::size_t>(length));
      }
    } catch (...) {
      self->abort_out_of_memory();
    }
  }

  void start(std::string_view name, const XML_Char** attributes) {
    switch (state_) {
      case State::BeforeRoot:
        state_ = State::InRoot;
        for (auto a = attributes; a[0] != nullptr; a += 2) {
          if (auto key = key_of(a[0]); key && !store(*key, a[1])) return;
        }
        return;
      case State::InRoot:
        if (auto key = key_of(name)) {
          if (values_[*key]) return fail_duplicate(*key);
          state_ = State::InValue;
          value_key_ = *key;
          value_text_.clear();
        } else {
          // Unknown elements are skipped whole, whatever they hold.
          state_ = State::Skipping;
          skip_depth_ = 1;
        }
        return;
      case State::InValue:
        return fail("Expected token Text, found StartElement(" + std::string(name) + ")");
      case State::Skipping:
        ++skip_depth_;
        return;
      case State::Done:
        return;
    }
  }

  void end() {
    switch (state_) {
      case State::InRoot:
        for (std::size_t i = 0; i < required_keys; ++i) {
          if (!values_[i]) return fail("custom: missing field `" + std::string(key_names[i]) + "`");
        }
        // Whatever follows the root is not ours to judge, so it is not read at all.
        state_ = State::Done;
        stop();
        return;
      case State::InValue:
        values_[value_key_] = std::string(text::trim(value_text_));
        state_ = State::InRoot;
        return;
      case State::Skipping:
        if (--skip_depth_ == 0) state_ = State::InRoot;
        return;
      case State::BeforeRoot:
      case State::Done:
        return;
    }
  }

  bool store(std::size_t key, std::string_view value) {
    if (values_[key]) {
      fail_duplicate(key);
      return false;
    }
    values_[key] = std::string(value);
    return true;
  }

  void fail_duplicate(std::size_t key) {
    fail("custom: duplicate field `" + std::string(key_names[key]) + "`");
  }

  void fail(std::string text) {
    error_ = std::move(text);
    stop();
  }

  void abort_out_of_memory() noexcept {
    out_of_memory_ = true;
    stop();
  }

  void stop() noexcept {
    stopped_ = true;
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser_;
  State state_ = State::BeforeRoot;
  std::array<std::optional<std::string>, key_names.size()> values_;
  std::size_t value_key_ = 0;
  std::string value_text_;
  std::size_t skip_depth_ = 0;
  std::optional<std::string> error_;
  bool out_of_memory_ = false;
  bool stopped_ = false;
};

}  // namespace

tl::expected<Settings, SettingsError> parse_settings(std::string_view text) {
  return Reader().read(text);
}

tl::expected<std::string, std::string> read_settings_file(const std::string& path) {
  // Opened without waiting, like the definitions file, so that a FIFO cannot hold the open.
  auto file = os::File::open_for_reading(path);
  if (!file) return tl::make_unexpected(os::error_text(file.error()));
  auto text = os::read_regular_file(*file);
  if (text && !text::is_valid_utf8(*text)) {
    return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

tl::expected<bool, std::string> skips_revocation_check(const Settings& settings) {
  if (!settings.skip_revocation_check) return false;
  const auto& value = *settings.skip_revocation_check;
  if (value == "true") return true;
  if (value == "false") return false;
  return tl::make_unexpected("SkipRevocationCheck: expected true or false, found `" + value + "`");
}

}  // namespace tessarune::settings
