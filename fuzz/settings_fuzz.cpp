// The settings document: any text an operator (or a broken editor) may leave in the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "settings.hpp"
#include "text.hpp"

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
  for (const auto* value : {&settings->server_address, &settings->rest_api_url,
                            &settings->bearer_token, &settings->zef_file}) {
    check(tessarune::text::is_valid_utf8(*value), "a value is not UTF-8");
  }

  // Reading stops at the root's end tag, so nothing after the document may change the result.
  auto followed = parse_settings(std::string(text) + "<<not xml &bad;");
  check(followed && *followed == *settings, "text after the root changed the result");

  // The same values given as attributes of the root read back unchanged.
  auto again = parse_settings("<s" + xml_attribute("ServerAddress", settings->server_address) +
                              xml_attribute("RestApiUrl", settings->rest_api_url) +
                              xml_attribute("BearerToken", settings->bearer_token) +
                              xml_attribute("ZefFile", settings->zef_file) + "/>");
  check(again && *again == *settings, "the values did not read back from attributes");
  return 0;
}
