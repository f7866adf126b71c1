// What the bare yardsticks (bare-curl-loop, bare-relay) share: a libcurl handle set up as
// tessarune sets up its own, and the header lines tessarune sends.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace bare {

inline std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// The options of tessarune's handle that shape the bytes on the wire; answers are thrown away.
inline void configure(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tessarune/" TESSARUNE_VERSION);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
}

// The header lines tessarune sends: the token, and for a body its type and "Expect:", which
// keeps libcurl from waiting for a 100.
inline curl_slist* header_lines(const std::string& token, bool with_body) {
  const std::string authorization = "Authorization: Bearer " + token;
  curl_slist* lines = curl_slist_append(nullptr, authorization.c_str());
  if (with_body) {
    lines = curl_slist_append(lines, "Content-Type: application/json");
    lines = curl_slist_append(lines, "Expect:");
  }
  return lines;
}

}  // namespace bare
