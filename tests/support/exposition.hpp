// exposition: a strict reader of the Prometheus text format for the tests: every line checked
// against the grammar, families typed before their samples, histograms checked for order and
// totals. Returns each series ("name{a="x",b="y"}" with labels as written) and its value.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessarune::testing {

tl::expected<std::map<std::string, double>, std::string> read_exposition(std::string_view text);

// Feeds `text` to the Prometheus project's own Python parser (Debian's python3-prometheus-client)
// and returns what it read, one "name{labels} value" line per sample with labels sorted;
// nullopt when that parser is not installed.
std::optional<tl::expected<std::string, std::string>> python_parse(const std::string& text);

}  // namespace tessarune::testing
