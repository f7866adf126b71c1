#include "support/platform.hpp"

#include "platform/os.hpp"

namespace tessarune::testing {

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.emplace_back(name, os::environment_variable(name.c_str()));
  set_environment_variable(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    set_environment_variable(it->first, it->second);
  }
}

}  // namespace tessarune::testing
