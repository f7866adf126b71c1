// bare-relay: the relay's shape and nothing else, as a yardstick between the bare libcurl loop
// and tessarune. Blocking sockets, one connection at a time: it cuts the bytes into CR-ended
// segments and, for each, makes one POST over one reused libcurl connection and writes one reply
// ("OK\r" for a status below 400, "ERROR\r" otherwise). It decodes nothing and logs nothing, so
// what tessarune spends beyond it is tessarune's own work (decoding, logging, the event loop),
// and what it spends beyond the bare loop is the price of a ZefVX peer in the road.
//
//   bare-relay ADDRESS BASE_URL TOKEN REQUEST_FILE
//
// ADDRESS is an IPv4 literal and a port to listen on, such as 127.0.0.1:7301. REQUEST_FILE holds
// one line in bare-curl-loop's notation, "POST PATH BODY": every segment is posted as that
// request, whatever the segment says. Prints "listening" on standard output once it accepts, and
// runs until SIGTERM or SIGINT.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "bare_curl.hpp"
#include "loopback.hpp"

namespace {

// The read buffer of one connection, as tessarune's.
constexpr std::size_t read_buffer_bytes = 8192;

int usage() {
  std::fputs("usage: bare-relay ADDRESS BASE_URL TOKEN REQUEST_FILE\n", stderr);
  return 2;
}

class Poster {
 public:
  Poster(const std::string& url, const std::string& token, std::string body)
      : url_(url), body_(std::move(body)) {
    curl_ = curl_easy_init();
    headers_ = bare::header_lines(token, true);
    if (!curl_) return;
    bare::configure(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
  }
  ~Poster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  bool ready() const { return curl_ != nullptr && headers_ != nullptr; }

  bool post() {
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status < 400;
  }

 private:
  std::string url_;
  std::string body_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Serves one connection until the peer closes it or a read or write fails.
void serve(int fd, Poster& poster) {
  static constexpr std::string_view ok = "OK\r";
  static constexpr std::string_view error = "ERROR\r";
  char buffer[read_buffer_bytes];
  std::size_t held = 0;  // bytes after the last CR
  for (;;) {
    if (held == sizeof buffer) return;  // longer than the buffer: not this yardstick's case
    ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const char* begin = buffer;
    const char* end = buffer + held + n;
    for (;;) {
      auto* cr = static_cast<const char*>(std::memchr(begin, '\r', end - begin));
      if (!cr) break;
      begin = cr + 1;
      auto reply = poster.post() ? ok : error;
      if (!loopback::write_all(fd, reply.data(), reply.size())) return;
    }
    held = static_cast<std::size_t>(end - begin);
    std::memmove(buffer, begin, held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  sockaddr_in address{};
  if (!loopback::parse_address(argv[1], address)) return usage();
  const std::string base_url = argv[2];
  const std::string token = argv[3];

  std::ifstream in(argv[4]);
  std::string line;
  if (!in || !std::getline(in, line)) {
    std::fprintf(stderr, "bare-relay: cannot read %s\n", argv[4]);
    return 2;
  }
  // "POST PATH BODY"
  auto space = line.find(' ');
  auto body_at = space == std::string::npos ? space : line.find(' ', space + 1);
  if (body_at == std::string::npos || line.substr(0, space) != "POST") return usage();
  const std::string url = base_url + line.substr(space + 1, body_at - space - 1);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Poster poster(url, token, line.substr(body_at + 1));
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (!poster.ready() || listener < 0 ||
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      std::perror("bare-relay: listen");
    } else {
      std::puts("listening");
      std::fflush(stdout);
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          std::perror("bare-relay: accept");
          break;
        }
        serve(fd, poster);
        ::close(fd);
      }
    }
    if (listener >= 0) ::close(listener);
  }
  // Only a failed set-up or accept ends the run by itself.
  curl_global_cleanup();
  return 1;
}
