// The Application event log under the source "tessarune". The ids come from the message table
// (packaging/windows/messages.mc) built into tessarune.exe, which the MSI registers as the
// source's EventMessageFile; the viewer formats an entry from that table and our one insertion
// string, so the texts here are only the variable part.
#include <windows.h>

#include <string>

#include "platform/event_log.hpp"
#include "platform/utf16.hpp"
#include "tessarune_messages.h"

namespace tessarune::event_log {
namespace {

// Far below ReportEventW's limit of 31,839 characters a string: a start-up failure's text is a
// line or two, and a runaway one must not be refused whole.
constexpr std::size_t max_text = 8192;

HANDLE source() {
  // Opened once, on first use. Windows hands out a handle even for a source nobody registered
  // (the viewer then shows the bare text), so null means the event log itself is out of reach,
  // and every report after that is a no-op.
  static const HANDLE handle = ::RegisterEventSourceW(nullptr, L"tessarune");
  return handle;
}

std::wstring wide(std::string_view text) {
  text = text.substr(0, max_text);
  if (auto converted = utf16::from_utf8(text)) return std::move(*converted);
  // Not UTF-8 (an OS text in another code page, or cut mid-character): the ASCII part still
  // says what happened.
  std::wstring out;
  out.reserve(text.size());
  for (const char c : text) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : L'?');
  return out;
}

void report(WORD type, DWORD id, std::string_view text, bool with_text) noexcept {
  try {
    const HANDLE log = source();
    if (log == nullptr) return;
    const std::wstring insertion = with_text ? wide(text) : std::wstring();
    const wchar_t* strings[] = {insertion.c_str()};
    ::ReportEventW(log, type, 0, id, nullptr, with_text ? 1 : 0, 0, with_text ? strings : nullptr,
                   nullptr);
  } catch (...) {
    // Out of memory for the text: the entry is lost, the service goes on.
  }
}

}  // namespace

void service_started() {
  report(EVENTLOG_INFORMATION_TYPE, TESSARUNE_EVENT_SERVICE_STARTED, {}, false);
}

void service_stopped() {
  report(EVENTLOG_INFORMATION_TYPE, TESSARUNE_EVENT_SERVICE_STOPPED, {}, false);
}

void start_failed(std::string_view reason) {
  report(EVENTLOG_ERROR_TYPE, TESSARUNE_EVENT_START_FAILED, reason, true);
}

void log_write_failed(std::string_view reason) {
  report(EVENTLOG_WARNING_TYPE, TESSARUNE_EVENT_LOG_WRITE_FAILED, reason, true);
}

}  // namespace tessarune::event_log
