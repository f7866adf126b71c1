#include "host.hpp"

namespace tessarune::host {
int program_main() { return 0; }
}  // namespace tessarune::host
