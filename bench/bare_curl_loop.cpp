// bare-curl-loop: the yardstick for the relay and the definitions mirror. It makes the same HTTP
// requests tessarune makes, one after another over one reused connection, with the same headers
// and bodies, and nothing else: no parsing, no logging, no event loop. Whatever tessarune spends
// beyond this loop is its own overhead.
//
//   bare-curl-loop [--repeat N] BASE_URL TOKEN REQUEST_FILE
//
// REQUEST_FILE holds one request a line: METHOD, a space, the path (appended to BASE_URL), and
// optionally a space and the body (sent as application/json). With --repeat every line is made N
// times in turn. Prints "requests=<n> failed=<n> seconds=<s> cpu_seconds=<s>" (wall and CPU
// time from the first request to the last answer) and exits 0 only when every answer had a
// status below 400.
#include <curl/curl.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bare_curl.hpp"

namespace {

struct Request {
  std::string method;
  std::string url;
  std::string body;
  bool with_body = false;
};

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int usage() {
  std::fputs("usage: bare-curl-loop [--repeat N] BASE_URL TOKEN REQUEST_FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 1;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--repeat") == 0) {
    repeat = std::strtol(argv[arg + 1], nullptr, 10);
    arg += 2;
  }
  if (argc - arg != 3 || repeat < 1) return usage();
  const std::string base_url = argv[arg];
  const std::string token = argv[arg + 1];

  std::vector<Request> requests;
  std::ifstream in(argv[arg + 2]);
  if (!in) {
    std::fprintf(stderr, "bare-curl-loop: cannot read %s\n", argv[arg + 2]);
    return 2;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto space = line.find(' ');
    if (space == std::string::npos) return usage();
    auto body_at = line.find(' ', space + 1);
    Request r;
    r.method = line.substr(0, space);
    r.url = base_url + line.substr(space + 1, body_at - space - 1);
    if (body_at != std::string::npos) r.body = line.substr(body_at + 1);
    r.with_body = r.method == "POST" || r.method == "PUT";
    requests.push_back(std::move(r));
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (!curl) return 1;
  curl_slist* plain_headers = bare::header_lines(token, false);
  curl_slist* body_headers = bare::header_lines(token, true);
  bare::configure(curl);

  long made = 0;
  long failed = 0;
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (long round = 0; round < repeat; ++round) {
    for (const auto& r : requests) {
      curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, r.with_body ? body_headers : plain_headers);
      if (r.with_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
      } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      }
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       r.method == "PUT" || r.method == "DELETE" ? r.method.c_str() : nullptr);
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 400) {
        ++failed;
      }
      ++made;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;

  std::printf("requests=%ld failed=%ld seconds=%.6f cpu_seconds=%.6f\n", made, failed,
              elapsed.count(), cpu);
  curl_slist_free_all(plain_headers);
  curl_slist_free_all(body_headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return failed == 0 ? 0 : 1;
}
