// host: the service host: our stand-in for the Windows service control manager on Linux.
#pragma once

namespace tessarune::host {
int program_main();
}
