// The program entry: everything, the service host included, lives in tessarune_core. Without
// arguments the program is the service, as it always was; `--console` is the same service run in
// a console; any other argument makes it a command (--check-config, --help, --version).
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "operations/command_line.hpp"
#include "platform/os.hpp"
#include "service_main.hpp"

int main(int argc, char** argv) {
  // Before anything opens a file or a socket that could take a closed one's number.
  tessarune::os::open_standard_descriptors();
  if (argc > 1) {
    const std::vector<std::string> arguments = tessarune::os::program_arguments(argc, argv);
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    if (tessarune::command_line::is_console_run(args)) {
      return tessarune::host::program_main(tessarune::host::RunIn::console);
    }
    return tessarune::command_line::run_command_line(args, std::cout, std::cerr);
  }
  return tessarune::host::program_main();
}
