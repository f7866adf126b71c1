#include "contract.hpp"

#include <sys/wait.h>

#include "harness.hpp"

namespace tessarune::e2e {

std::vector<std::string> backend_command(const std::filesystem::path& record) {
  return {TESSARUNE_BACKEND_BIN, "--listen", "127.0.0.1:0", "--quiet", "--record", record.string()};
}

std::string contract_faults(const std::filesystem::path& record) {
  if (!std::filesystem::exists(record)) return "";
  const auto out = record.string() + ".check";
  // Debian's interpreter, with Debian's jsonschema and yaml modules.
  Process check({"/usr/bin/python3", TESSARUNE_CONTRACT_CHECK, "check", TESSARUNE_API_DOCUMENT,
                 record.string()},
                {}, out, out + ".err");
  auto ended = check.wait(60s);
  if (!ended) return "the contract check did not end within 60 s";
  if (WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == 0) return "";
  auto faults = read_file(out) + read_file(out + ".err");
  return faults.empty() ? "the contract check failed: " + ended->text() : faults;
}

}  // namespace tessarune::e2e
