#include "support/exposition.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace tessarune::testing {
namespace {

bool name_char(char c, bool first, bool colon_ok) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (letter || (colon_ok && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

// Takes a metric (or label) name off the front of `line`; empty when there is none.
std::string_view take_name(std::string_view& line, bool colon_ok) {
  std::size_t n = 0;
  while (n < line.size() && name_char(line[n], n == 0, colon_ok)) ++n;
  auto name = line.substr(0, n);
  line.remove_prefix(n);
  return name;
}

std::optional<double> read_value(std::string_view text) {
  if (text == "+Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  if (text == "NaN") return NAN;
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // strtod also reads "inf", "nan" and hexadecimal floats, which the format does not allow.
  if (copy.find_first_of("xXiInN") != std::string::npos) return std::nullopt;
  return value;
}

struct Family {
  std::string type;
  bool has_help = false;
  bool has_samples = false;
  // Histograms: the le bounds and cumulative counts in order, and the _count and _sum.
  std::vector<std::pair<double, double>> buckets;
  std::optional<double> count;
  bool has_sum = false;
};

}  // namespace

tl::expected<std::map<std::string, double>, std::string> read_exposition(std::string_view text) {
  std::map<std::string, double> series;
  std::map<std::string, Family> families;
  std::set<std::string> closed;  // families whose samples are over
  std::string current;           // the family whose samples come now
  if (!text.empty() && !text.ends_with('\n')) return tl::make_unexpected("no final line feed");
  std::size_t number = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++number;
    const auto fail = [&](const std::string& why) {
      return tl::make_unexpected("line " + std::to_string(number) + ": " + why);
    };
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      std::string_view rest = line.substr(1);
      const bool help = rest.starts_with(" HELP ");
      const bool type = rest.starts_with(" TYPE ");
      if (!help && !type) continue;  // a plain comment
      rest.remove_prefix(6);
      const std::string name(take_name(rest, true));
      if (name.empty() || (!rest.empty() && !rest.starts_with(' '))) return fail("bad name");
      if (closed.contains(name) || (families.contains(name) && families[name].has_samples)) {
        return fail("HELP or TYPE after the samples of " + name);
      }
      auto& family = families[name];
      if (help) {
        if (family.has_help) return fail("second HELP for " + name);
        family.has_help = true;
      } else {
        if (!family.type.empty()) return fail("second TYPE for " + name);
        if (rest.size() < 2) return fail("TYPE without a type");
        family.type = std::string(rest.substr(1));
        static const std::set<std::string> types{"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
        if (!types.contains(family.type)) return fail("unknown type " + family.type);
      }
      continue;
    }

    std::string_view rest = line;
    const std::string name(take_name(rest, true));
    if (name.empty()) return fail("no metric name");
    std::string key = name;
    std::optional<std::string> le;
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      key += '{';
      bool first = true;
      while (!rest.starts_with('}')) {
        const std::string label(take_name(rest, false));
        if (label.empty() || !rest.starts_with("=\"")) return fail("bad label in " + name);
        rest.remove_prefix(2);
        std::string value;
        for (;;) {
          if (rest.empty()) return fail("unterminated label value");
          const char c = rest.front();
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (rest.empty()) return fail("bad escape");
            const char e = rest.front();
            rest.remove_prefix(1);
            if (e == 'n')
              value += '\n';
            else if (e == '\\' || e == '"')
              value += e;
            else
              return fail("bad escape");
          } else {
            value += c;
          }
        }
        if (label == "le") le = value;
        if (!first) key += ',';
        key += label + "=\"" + value + "\"";
        first = false;
        if (rest.starts_with(','))
          rest.remove_prefix(1);
        else if (!rest.starts_with('}'))
          return fail("labels not closed");
      }
      rest.remove_prefix(1);
      key += '}';
    }
    if (!rest.starts_with(' ')) return fail("no space before the value");
    rest.remove_prefix(1);
    const auto space = rest.find(' ');
    const auto value = read_value(rest.substr(0, space));
    if (!value) return fail("bad value `" + std::string(rest.substr(0, space)) + "`");
    if (space != std::string_view::npos && !read_value(rest.substr(space + 1))) {
      return fail("bad timestamp");
    }

    // The family this sample belongs to: its own name, or a histogram's part.
    std::string family_name = name;
    std::string part;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (name.ends_with(suffix)) {
        auto base = name.substr(0, name.size() - suffix.size());
        if (families.contains(base) && families[base].type == "histogram") {
          family_name = base;
          part = suffix;
        }
      }
    }
    if (!families.contains(family_name) || families[family_name].type.empty()) {
      return fail("sample of an untyped family " + name);
    }
    auto& family = families[family_name];
    if (family_name != current) {
      if (closed.contains(family_name)) return fail("family " + family_name + " split");
      if (!current.empty()) closed.insert(current);
      current = family_name;
    }
    family.has_samples = true;
    if (family.type == "counter" && (*value < 0 || !name.ends_with("_total"))) {
      return fail("counter " + name + " negative or without _total");
    }
    if (family.type == "histogram") {
      if (part.empty()) return fail("histogram sample without _bucket, _sum or _count");
      if (part == "_bucket") {
        if (!le) return fail("bucket without le");
        auto bound = read_value(*le);
        if (!bound) return fail("bad le");
        if (!family.buckets.empty() &&
            (*bound <= family.buckets.back().first || *value < family.buckets.back().second)) {
          return fail("buckets out of order in " + family_name);
        }
        family.buckets.emplace_back(*bound, *value);
      } else if (part == "_count") {
        family.count = *value;
      } else {
        family.has_sum = true;
      }
    }
    if (!series.emplace(key, *value).second) return fail("series given twice: " + key);
  }
  for (const auto& [name, family] : families) {
    if (family.type != "histogram") continue;
    if (family.buckets.empty() || !std::isinf(family.buckets.back().first) || !family.count ||
        !family.has_sum || family.buckets.back().second != *family.count) {
      return tl::make_unexpected("histogram " + name + " lacks +Inf, _sum or a matching _count");
    }
  }
  return series;
}

}  // namespace tessarune::testing
