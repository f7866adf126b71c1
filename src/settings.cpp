#include "settings.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/xml_reader.hpp"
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

class SettingsHandler : public xml_reader::Handler {
 public:
  // The record, once the root has closed with every required key.
  Settings take() {
    return Settings{std::move(*values_[0]), std::move(*values_[1]), std::move(*values_[2]),
                    std::move(*values_[3]), std::move(values_[4]),  std::move(values_[5]),
                    std::move(values_[6]),  std::move(values_[7]),  std::move(values_[8]),
                    std::move(values_[9])};
  }

  void start_element(std::string_view name, const xml_reader::Attributes& attributes) override {
    switch (state_) {
      case State::BeforeRoot:
        state_ = State::InRoot;
        for (const auto& [attribute, value] : attributes) {
          if (auto key = key_of(attribute); key && !store(*key, value)) return;
        }
        return;
      case State::InRoot:
        if (auto key = key_of(name)) {
          if (values_[*key]) return refuse_duplicate(*key);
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
        return refuse("Expected token Text, found StartElement(" + std::string(name) + ")");
      case State::Skipping:
        ++skip_depth_;
        return;
    }
  }

  void end_element() override {
    switch (state_) {
      case State::InRoot:
        // Whatever follows the root is not ours to judge: the reader stops at its end.
        for (std::size_t i = 0; i < required_keys; ++i) {
          if (!values_[i]) {
            return refuse("custom: missing field `" + std::string(key_names[i]) + "`");
          }
        }
        return;
      case State::InValue:
        values_[value_key_] = std::string(text::trim(value_text_));
        state_ = State::InRoot;
        return;
      case State::Skipping:
        if (--skip_depth_ == 0) state_ = State::InRoot;
        return;
      case State::BeforeRoot:
        return;
    }
  }

  void text(std::string_view piece) override {
    if (state_ == State::InValue) value_text_.append(piece);
  }

 private:
  enum class State { BeforeRoot, InRoot, InValue, Skipping };

  bool store(std::size_t key, std::string_view value) {
    if (values_[key]) {
      refuse_duplicate(key);
      return false;
    }
    values_[key] = std::string(value);
    return true;
  }

  void refuse_duplicate(std::size_t key) {
    refuse("custom: duplicate field `" + std::string(key_names[key]) + "`");
  }

  State state_ = State::BeforeRoot;
  std::array<std::optional<std::string>, key_names.size()> values_;
  std::size_t value_key_ = 0;
  std::string value_text_;
  std::size_t skip_depth_ = 0;
};

// What follows "Failed to construct config from config file: ".
std::string error_text(xml_reader::ReadError error) {
  switch (error.kind) {
    case xml_reader::ReadErrorKind::Content:
      return std::move(error.description);
    case xml_reader::ReadErrorKind::OutOfMemory:
      return "Syntax: out of memory";
    case xml_reader::ReadErrorKind::Syntax:
      break;
  }
  return fmt::format("Syntax: {} at line {} column {}", error.description, error.position.line,
                     error.position.column);
}

}  // namespace

tl::expected<Settings, SettingsError> parse_settings(std::string_view text) {
  SettingsHandler handler;
  // UTF-8 whatever the declaration says: the file was checked to be UTF-8 when it was read.
  xml_reader::Reader reader(handler, xml_reader::Reader::Encoding::Utf8);
  auto read = reader.feed(text, true);
  if (!read) return tl::make_unexpected(SettingsError{error_text(std::move(read.error()))});
  return handler.take();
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
