/*
 * Turns command-line specs and JSON bodies into Fault values and applies them to requests. Both
 * parsers establish what FaultList::take() relies on: a status of 0 means no status, and a count,
 * if present, is at least 1. FaultList keeps faults in the order added, which decides the status
 * that wins when several match.
 */
#include "backend_faults.hpp"

#include <fmt/format.h>

#include "backend_json.hpp"
#include "base/text.hpp"

namespace tessarune::tools {
namespace {

using nlohmann::json;

// Takes 64 bits so that a huge JSON number is refused before it is narrowed to int.
bool valid_status(std::uint64_t status) { return status >= 100 && status <= 599; }

json fault_json(const Fault& fault) {
  json out{{"method", fault.method}, {"path", fault.path}, {"delay_ms", fault.delay.count()}};
  // Inside the program 0 stands for no status; readers of the JSON see null instead.
  out["status"] = fault.status == 0 ? json(nullptr) : json(fault.status);
  out["count"] = fault.count ? json(*fault.count) : json(nullptr);
  return out;
}

}  // namespace

tl::expected<Fault, std::string> parse_fault_option(FaultOption kind, std::string_view spec) {
  auto bad = [&] {
    return tl::make_unexpected(fmt::format("bad fault {}: expected METHOD:PATH={}", spec,
                                           kind == FaultOption::Fail ? "STATUS" : "MS"));
  };
  // The first colon and the last equals sign split the spec, so a path may hold both:
  // "PUT:/a=b:c=503" gives PUT, "/a=b:c" and 503. An equals sign only before the colon is refused,
  // which also keeps the length computed below from wrapping.
  auto colon = spec.find(':');
  auto equals = spec.rfind('=');
  if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon) {
    return bad();
  }
  Fault fault;
  fault.method = std::string(spec.substr(0, colon));
  fault.path = std::string(spec.substr(colon + 1, equals - colon - 1));
  auto value = text::parse_u32(spec.substr(equals + 1));
  if (fault.method.empty() || !fault.path.starts_with('/') || !value) return bad();
  if (kind == FaultOption::Fail) {
    if (!valid_status(*value)) return bad();
    fault.status = static_cast<int>(*value);
  } else {
    fault.delay = std::chrono::milliseconds(*value);
  }
  return fault;
}

tl::expected<Fault, std::string> fault_from_json(const json& body) {
  auto members = string_members(body, {"method", "path"});
  if (!members) return tl::make_unexpected(members.error());
  Fault fault;
  fault.method = (*members)[0];
  fault.path = (*members)[1];
  if (fault.method.empty() || !fault.path.starts_with('/')) {
    return tl::make_unexpected(std::string("a fault needs a method and a path starting with /"));
  }
  // An absent or null member gives an empty optional; a negative, fractional or non-numeric one
  // gives an error. The error value 0 is a filler, as the callers write their own texts.
  auto unsigned_member = [&](const char* name) -> tl::expected<std::optional<std::uint64_t>, int> {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned()) return tl::make_unexpected(0);
    return it->get<std::uint64_t>();
  };
  auto status = unsigned_member("status");
  auto delay = unsigned_member("delay_ms");
  auto count = unsigned_member("count");
  if (!status || (*status && !valid_status(**status))) {
    return tl::make_unexpected(
        std::string("member \"status\" must be a status code from 100 to 599"));
  }
  if (!delay || (*delay && **delay > UINT32_MAX)) {
    return tl::make_unexpected(
        std::string("member \"delay_ms\" must be a whole number of milliseconds"));
  }
  // Zero must be refused here: take() decrements before it compares with 0, so a count of 0 would
  // wrap to a huge number.
  if (!count || (*count && **count == 0)) {
    return tl::make_unexpected(std::string("member \"count\" must be a positive whole number"));
  }
  fault.status = static_cast<int>(status->value_or(0));
  fault.delay = std::chrono::milliseconds(delay->value_or(0));
  fault.count = *count;
  if (fault.status == 0 && fault.delay.count() == 0) {
    return tl::make_unexpected(std::string("a fault needs a status or a delay_ms"));
  }
  return fault;
}

void FaultList::add(Fault fault) { faults_.push_back(std::move(fault)); }

void FaultList::clear() { faults_.clear(); }

// Every matching fault adds its delay and loses one from its count, even if its status is not
// used. With matching faults of 100 ms and no status, then 50 ms and 503, then 500, the result is
// 150 ms and 503.
FaultList::Taken FaultList::take(std::string_view method, std::string_view path) {
  Taken taken;
  for (auto& fault : faults_) {
    if ((fault.method != "*" && fault.method != method) || fault.path != path) continue;
    taken.delay += fault.delay;
    if (taken.status == 0) taken.status = fault.status;
    if (fault.count) --*fault.count;
  }
  // Used-up faults are removed after the loop, since erasing inside it would invalidate its
  // iterators.
  std::erase_if(faults_, [](const Fault& f) { return f.count && *f.count == 0; });
  return taken;
}

json FaultList::to_json() const {
  json list = json::array();
  for (const auto& fault : faults_) list.push_back(fault_json(fault));
  return list;
}

}  // namespace tessarune::tools
