#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <system_error>

#include "platform/os.hpp"
#include "platform/utf16.hpp"
#include "platform/watcher.hpp"
#include "platform/watcher_thread.hpp"

namespace tessarune::watcher {
namespace {

namespace fs = std::filesystem;

// What a write, a replacement by rename, a removal or a re-creation of a file changes.
constexpr DWORD watched_changes = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                  FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                  FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// Room for many notifications at once; the system needs DWORD alignment.
constexpr std::size_t buffer_bytes = 64 * 1024;

ChangeKind kind_of(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return ChangeKind::Create;
    case FILE_ACTION_REMOVED:
      return ChangeKind::Remove;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return ChangeKind::RenameFrom;
    case FILE_ACTION_RENAMED_NEW_NAME:
      return ChangeKind::RenameTo;
    case FILE_ACTION_MODIFIED:
      return ChangeKind::Modify;
    default:
      return ChangeKind::Any;
  }
}

// Names are compared as the file system compares them: without regard to case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The long or the short (8.3) name of an existing path; nullopt when the system has none.
std::optional<fs::path> alias_of(const fs::path& path, bool long_form) {
  const auto get = long_form ? ::GetLongPathNameW : ::GetShortPathNameW;
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = get(path.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (length == 0) return std::nullopt;
    if (length < out.size()) {
      out.resize(length);
      return fs::path(out);
    }
    out.resize(length);
  }
  return std::nullopt;
}

struct Watch {
  fs::path directory;
  std::optional<std::wstring> file;  // set: only notifications naming this entry pass
  // The file's other name, long or short (8.3), when it had one as the watch began: the system
  // may report a change under either.
  std::optional<std::wstring> other_name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(buffer_bytes / sizeof(DWORD));
  bool reading = false;
  // Set by the watcher's thread once it has asked for the first notifications (or failed to).
  bool started = false;
  os::ErrorCode start_error = 0;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (handle != INVALID_HANDLE_VALUE) {
      if (reading) {
        ::CancelIoEx(handle, &overlapped);
        DWORD ignored;
        ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
      }
      ::CloseHandle(handle);
    }
    if (event) ::CloseHandle(event);
  }

  std::string directory_text() const { return os::path_to_utf8(directory); }

  // Whether a notification's entry is the watched file, by any of its names.
  bool names_file(std::wstring_view name) const {
    if (!file || same_name(name, *file)) return true;
    if (other_name && same_name(name, *other_name)) return true;
    // A short name made after the watch began (the file created since) is told by its tilde.
    if (name.find(L'~') == std::wstring_view::npos) return false;
    auto long_name = alias_of(directory / fs::path(name), true);
    return long_name && same_name(long_name->filename().native(), *file);
  }
};

WatchError lost_changes() {
  return {"too many notifications at once: the system dropped some", WatchError::Kind::LostChanges};
}

}  // namespace

struct FileWatcher::Impl : WatcherThread {
  using WatcherThread::WatcherThread;

  HANDLE stop_event = nullptr;  // manual reset: the destructor asks the thread to end
  HANDLE wake_event = nullptr;  // auto reset: watch() added a watch for the thread to start
  std::mutex
      mutex;  // guards `added` and the watches' `started`: watch() runs on the owner's thread
  std::condition_variable started;
  std::list<std::shared_ptr<Watch>> added;
  std::list<std::shared_ptr<Watch>> watches;  // the thread's own

  ~Impl() {
    watches.clear();
    added.clear();
    if (stop_event) ::CloseHandle(stop_event);
    if (wake_event) ::CloseHandle(wake_event);
  }

  // Asks for the next batch of notifications; the directory's handle must stay open meanwhile.
  bool start_reading(Watch& watch) {
    ::ResetEvent(watch.event);
    watch.overlapped = OVERLAPPED{};
    watch.overlapped.hEvent = watch.event;
    watch.reading =
        ::ReadDirectoryChangesW(watch.handle, watch.buffer.get(), buffer_bytes, FALSE,
                                watched_changes, nullptr, &watch.overlapped, nullptr) != 0;
    return watch.reading;
  }

  // The reads start on this thread, which outlives them: Windows cancels a thread's pending reads
  // when it exits, and the thread that called watch() might exit first.
  void start_added() {
    std::lock_guard lock(mutex);
    for (auto it = added.begin(); it != added.end();) {
      auto& watch = **it;
      if (start_reading(watch)) {
        watch.started = true;
        watches.push_back(*it);
      } else {
        watch.start_error = static_cast<os::ErrorCode>(::GetLastError());
        watch.started = true;
      }
      it = added.erase(it);
    }
    started.notify_all();
  }

  void run() {
    for (;;) {
      start_added();
      std::vector<HANDLE> waits{stop_event, wake_event};
      std::vector<Watch*> waited;
      for (auto it = watches.begin(); it != watches.end();) {
        Watch& watch = **it;
        if (!watch.reading && !start_reading(watch)) {
          const auto error = static_cast<os::ErrorCode>(::GetLastError());
          deliver({tl::make_unexpected(
              WatchError{fmt::format("stopped watching '{}': {}", watch.directory_text(),
                                     os::error_text(error)),
                         WatchError::Kind::Stopped})});
          it = watches.erase(it);
          continue;
        }
        // One wait covers at most MAXIMUM_WAIT_OBJECTS handles; the program watches one file.
        if (waits.size() < MAXIMUM_WAIT_OBJECTS) {
          waits.push_back(watch.event);
          waited.push_back(&watch);
        }
        ++it;
      }
      const DWORD woke =
          ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (woke == WAIT_FAILED) {
        const auto error = static_cast<os::ErrorCode>(::GetLastError());
        deliver({tl::make_unexpected(
            WatchError{"cannot wait for notifications: " + os::error_text(error),
                       WatchError::Kind::Stopped})});
        return;
      }
      if (stopping || woke == WAIT_OBJECT_0) return;
      if (woke == WAIT_OBJECT_0 + 1) continue;
      const std::size_t index = woke - WAIT_OBJECT_0 - 2;
      if (index >= waited.size()) continue;
      collect(*waited[index]);
    }
  }

  void collect(Watch& watch) {
    DWORD got = 0;
    watch.reading = false;
    if (!::GetOverlappedResult(watch.handle, &watch.overlapped, &got, FALSE)) {
      const auto error = static_cast<os::ErrorCode>(::GetLastError());
      if (error == ERROR_NOTIFY_ENUM_DIR) {
        // Too many changes for the system's buffer: the names are lost, the watch goes on.
        deliver({tl::make_unexpected(lost_changes())});
        return;
      }
      // The directory was removed or its handle became unusable: nothing more will come.
      std::string text =
          fmt::format("stopped watching '{}': {}", watch.directory_text(),
                      error == ERROR_ACCESS_DENIED ? std::string("the directory was removed")
                                                   : os::error_text(error));
      watches.remove_if([&](const std::shared_ptr<Watch>& w) { return w.get() == &watch; });
      deliver({tl::make_unexpected(WatchError{std::move(text), WatchError::Kind::Stopped})});
      return;
    }
    if (got == 0) {
      // The system's buffer overflowed: which names changed is lost.
      deliver({tl::make_unexpected(lost_changes())});
      return;
    }
    deliver(results(watch, got));
  }

  std::vector<WatchResult> results(const Watch& watch, DWORD length) {
    std::vector<WatchResult> out;
    const auto* bytes = reinterpret_cast<const char*>(watch.buffer.get());
    for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= length + sizeof(WCHAR);) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      // Only the directory's own entries; a name with a separator lies in a subdirectory.
      if (name.find(L'\\') == std::wstring_view::npos && watch.names_file(name)) {
        out.push_back(ChangeEvent{kind_of(info->Action),
                                  {os::path_to_utf8(watch.directory / fs::path(name))}});
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    return out;
  }

  void deliver(std::vector<WatchResult> batch) {
    for (auto& result : batch) {
      if (stopping) return;
      handler(std::move(result));
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(
    Handler handler, std::function<void()> release) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(release));
  impl->stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->wake_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!impl->stop_event || !impl->wake_event) {
    const auto error = static_cast<os::ErrorCode>(::GetLastError());
    return tl::make_unexpected("cannot create the watcher's wake-up event: " +
                               os::error_text(error));
  }
  if (auto started = impl->start([raw = impl.get()] { raw->run(); }); !started) {
    return tl::make_unexpected(started.error());
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::~FileWatcher() {
  impl_->stop([event = impl_->stop_event] { ::SetEvent(event); });
}

tl::expected<void, std::string> FileWatcher::watch(const std::string& path, Absent absent) {
  auto fail = [&](const std::string& cause) {
    return tl::make_unexpected(fmt::format("cannot watch '{}': {}", path, cause));
  };
  std::error_code ec;
  auto absolute = fs::absolute(os::path_from_utf8(path), ec);
  if (ec) return fail(os::error_text(ec.value()));
  const auto status = fs::status(absolute, ec);
  // Said as on Linux, so that the log line is the same on both. A file yet to be created is
  // watched through its directory, which must exist: opening it below fails otherwise.
  if (!fs::exists(status) && absent == Absent::Fails) {
    return fail(std::generic_category().message(ENOENT));
  }
  if (ec && status.type() != fs::file_type::not_found) return fail(os::error_text(ec.value()));

  auto watch = std::make_shared<Watch>();
  if (fs::is_directory(status)) {
    watch->directory = absolute;
  } else {
    watch->directory = absolute.parent_path();
    watch->file = absolute.filename().native();
    // A path given by its short name (as an installer or an old tool may write it) is watched
    // by its long name too, and the other way round.
    if (fs::exists(status)) {
      for (const bool long_form : {true, false}) {
        auto alias = alias_of(absolute, long_form);
        if (alias && !same_name(alias->filename().native(), *watch->file)) {
          watch->other_name = alias->filename().native();
        }
      }
    }
  }
  // Opened so that the directory's entries can still be renamed and deleted by others.
  watch->handle =
      ::CreateFileW(watch->directory.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (watch->handle == INVALID_HANDLE_VALUE) {
    return fail(os::error_text(static_cast<os::ErrorCode>(::GetLastError())));
  }
  watch->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!watch->event) return fail(os::error_text(static_cast<os::ErrorCode>(::GetLastError())));

  // Returns once notifications are being collected, so a change right after this call is seen.
  std::unique_lock lock(impl_->mutex);
  impl_->added.push_back(watch);
  ::SetEvent(impl_->wake_event);
  if (!impl_->started.wait_for(lock, std::chrono::seconds(10), [&] { return watch->started; })) {
    impl_->added.remove(watch);
    return fail("the watcher's thread does not answer");
  }
  if (watch->start_error != 0) return fail(os::error_text(watch->start_error));
  return {};
}

}  // namespace tessarune::watcher
