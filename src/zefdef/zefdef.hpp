// zefdef: reads the definitions file into the model that names and groups alarms.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace tessarune::zefdef {

struct ZefLocation {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const ZefLocation&) const = default;
};

struct ZefCategory {
  std::uint32_t location_id = 0;
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t group_delay = 0;
  bool operator==(const ZefCategory&) const = default;
};

// The location number ZefVX uses for itself: the loader adds it with two built-in categories,
// and the alarm relay drops ZefVX's report about itself there.
inline constexpr std::uint32_t zefvx_location_id = 9999;

using CategoryKey = std::pair<std::uint32_t, std::uint32_t>;  // (location id, category id)

// The whole model; a plain value, copied whole when it is published.
struct ZefConfig {
  std::map<std::uint32_t, ZefLocation> locations;
  std::map<CategoryKey, ZefCategory> categories;
  bool operator==(const ZefConfig&) const = default;
};

enum class DefinitionsErrorKind { FileNotFound, XmlError };

struct DefinitionsError {
  DefinitionsErrorKind kind;
  std::string path;  // FileNotFound: the path exactly as configured
  // "The file '<path>' could not be found" or "Invalid XML detected".
  std::string text() const;
};

// Reads the whole file afresh; never a partial model. A document that does not deserialise is
// logged ("failed to deserialize zefdefs: " + description) before XmlError is returned.
[[nodiscard]] tl::expected<ZefConfig, DefinitionsError> load_definitions(const std::string& path);

// The multi-line text dump of the model, as logged after "new zefdefs: ".
std::string dump(const ZefConfig& config);

}  // namespace tessarune::zefdef
