// backend_page: the status page of tessarune-backend, the HTML view of its state.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessarune::tools {

// The self-refreshing HTML page for a state as Backend::state() gives it, linking to the API
// description. Every value is HTML-escaped.
// `service_status`, when not empty, is the base URL of tessarune's status listener: the page links
// to its readiness, liveness and metrics.
std::string status_page(const nlohmann::json& state, std::string_view service_status = {});

}  // namespace tessarune::tools
