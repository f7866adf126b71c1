// backend_faults: the failures tessarune-backend injects, set on its command line or by /_faults.
#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::tools {

// An injected fault: requests with this method ("*": any) and exact path are delayed and, with a
// status, answered with it instead of being applied.
struct Fault {
  std::string method;
  std::string path;
  int status = 0;  // 0: the request is applied as usual, only delayed
  std::chrono::milliseconds delay{0};
  std::optional<std::uint64_t> count;  // how many more requests it applies to; none: all

  friend bool operator==(const Fault&, const Fault&) = default;
};

enum class FaultOption { Fail, Delay };

// Reads a command-line fault: "METHOD:PATH=STATUS" (Fail, status 100 to 599) or "METHOD:PATH=MS"
// (Delay). Returns an error text for anything else.
tl::expected<Fault, std::string> parse_fault_option(FaultOption kind, std::string_view spec);

// Reads the object of a POST /_faults body: method, path and at least one of status and
// delay_ms, with an optional count. Returns the text its 400 answer carries otherwise.
tl::expected<Fault, std::string> fault_from_json(const nlohmann::json& body);

// The faults in force, in the order added. Not thread-safe: its owner holds it under a lock.
class FaultList {
 public:
  struct Taken {
    std::chrono::milliseconds delay{0};  // the sum of the matching faults' delays
    int status = 0;                      // the first matching status; 0 for none
  };

  void add(Fault fault);
  void clear();
  // Applies the faults that match a request, using up their counts.
  Taken take(std::string_view method, std::string_view path);
  // The faults as GET /_faults and GET /state list them.
  nlohmann::json to_json() const;

 private:
  std::vector<Fault> faults_;
};

}  // namespace tessarune::tools
