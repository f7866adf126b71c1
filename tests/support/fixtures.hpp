// fixtures: small helpers shared by the tests: a private temp directory, and running one task
// to completion on a private runtime.
#pragma once
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace tessarune::testing {

// A fresh directory under the system's temp directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    // create_directory reports whether it made the directory, so a name taken by a concurrent
    // test is skipped, as mkdtemp would.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / fmt::format("tessarune-{:08x}", random());
      if (std::filesystem::create_directory(candidate)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no fresh temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes (replacing) the file `name` and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    auto target = file(name);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    return target;
  }

 private:
  std::filesystem::path path_;
};

// Changes two files of `folder` in turn, `count` times each: more notifications than `count`,
// which the system does not merge, since two in a row never name the same file. Changes of
// rights, being far quicker than writes, fill the system's queue of notifications in a moment.
inline void flood_notifications(const std::filesystem::path& folder, long count) {
  const std::filesystem::path files[] = {folder / "flood-a", folder / "flood-b"};
  for (const auto& file : files) std::ofstream(file) << 'x';
  using std::filesystem::perms;
  for (long i = 0; i < count; ++i) {
    for (const auto& file : files) {
      std::filesystem::permissions(file, i % 2 ? perms::owner_read : perms::owner_all);
    }
  }
}

// Runs `task` on a private io_context until it completes (at most `limit`) and returns its
// result; an exception escaping the task is rethrown here.
template <class T>
T run_task(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the task did not finish in time");
  return std::move(*result);
}

}  // namespace tessarune::testing
