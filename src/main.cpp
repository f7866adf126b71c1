// The program entry: everything, the service host included, lives in tessarune_core.
#include "service_main.hpp"

int main() { return tessarune::host::program_main(); }
