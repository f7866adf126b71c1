// The settings document: any text an operator (or a broken editor) may leave in the file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "settings.hpp"

namespace {

using tessarune::fuzz::check;
using tessarune::fuzz::xml_attribute;
using namespace tessarune::settings;

bool has_known_prefix(std::string_view text) {
  return text.starts_with("custom: missing field `") ||
         text.starts_with("custom: duplicate field `") || text.starts_with("Syntax: ") ||
         text.starts_with("Expected token Text, found ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parse_settings(text);
  if (!settings) {
    check(has_known_prefix(settings.error().text), "an error text has no known prefix");
    check(tessarune::text::is_valid_utf8(settings.error().text), "an error text is not UTF-8");
    return 0;
  }
  const std::pair<std::string_view, const std::string*> required[] = {
      {"ServerAddress", &settings->server_address},
      {"RestApiUrl", &settings->rest_api_url},
      {"BearerToken", &settings->bearer_token},
      {"ZefFile", &settings->zef_file}};
  const std::pair<std::string_view, const std::optional<std::string>*> optional[] = {
      {"AllowedSenders", &settings->allowed_senders},
      {"StatusAddress", &settings->status_address},
      {"TrustedCaFile", &settings->trusted_ca_file},
      {"ProxyUrl", &settings->proxy_url},
      {"StateFile", &settings->state_file}};
  // Every value, the optional ones included, so that the document written back below holds the
  // whole record and a value the reader mangles cannot hide behind one it leaves out.
  std::string attributes;
  for (const auto& [name, value] : required) {
    check(tessarune::text::is_valid_utf8(*value), "a value is not UTF-8");
    attributes += xml_attribute(name, *value);
  }
  for (const auto& [name, value] : optional) {
    if (!*value) continue;
    check(tessarune::text::is_valid_utf8(**value), "a value is not UTF-8");
    attributes += xml_attribute(name, **value);
  }

  // Reading stops at the root's end tag, so nothing after the document may change the result.
  auto followed = parse_settings(std::string(text) + "<<not xml &bad;");
  check(followed && *followed == *settings, "text after the root changed the result");

  // The same values given as attributes of the root read back unchanged.
  auto again = parse_settings("<s" + attributes + "/>");
  check(again && *again == *settings, "the values did not read back from attributes");
  return 0;
}
