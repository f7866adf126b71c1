// The Prometheus project's own parser runs as a Python process: Linux only.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/exposition.hpp"
#include "support/fixtures.hpp"

namespace tessarune::testing {

std::optional<tl::expected<std::string, std::string>> python_parse(const std::string& text) {
  TempDir dir;
  const auto input = dir.write("metrics.txt", text);
  const auto script = dir.write("parse.py", R"(import sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)");
  const std::string command = "/usr/bin/python3 " + script + " " + input + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127) {
    return std::nullopt;
  }
  if (WEXITSTATUS(status) != 0) return tl::make_unexpected(output);
  return output;
}

}  // namespace tessarune::testing
