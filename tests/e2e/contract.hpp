// contract: holds the back-end traffic of an end-to-end test to the API description
// docs/backend-api.yaml, through tessarune-backend's record and tests/e2e/check_contract.py.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace tessarune::e2e {

// tessarune-backend's command line: any free port of 127.0.0.1, a line per request left out, and
// every exchange added to `record` for contract_faults().
std::vector<std::string> backend_command(const std::filesystem::path& record);

// What in `record` breaks the API description, requests and answers alike: one line per fault,
// "" when all holds. Also "" when there is no record yet, as for a test that never got as far as
// starting the back end.
std::string contract_faults(const std::filesystem::path& record);

}  // namespace tessarune::e2e
