// loopback: ports on 127.0.0.1 for tests.
#pragma once

namespace tessarune::testing {

// A loopback port that nothing listens on at the moment of the call.
int free_loopback_port();

}  // namespace tessarune::testing
