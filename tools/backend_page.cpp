/*
 * Renders a JSON snapshot of the back end's state as one HTML string, keeping no state of its own.
 * status_page appends the sections in a fixed order and hands each array to html_table, which uses
 * the column names both as headings and as keys into every row. Values pass through cell and
 * html_escape on their way into the markup. Sections are read with at(), so a snapshot lacking one
 * of them throws instead of giving a partial page.
 */
#include "backend_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "backend_json.hpp"
#include "backend_model.hpp"

namespace tessarune::tools {
namespace {

using nlohmann::json;

// Covers the characters special in element text and in quoted attributes, so the result fits both;
// status_page also puts it in an href. One pass over the input means the ampersands it adds are
// not escaped again: a<b becomes a&lt;b. Bytes of multi-byte UTF-8 characters never match a case
// and are copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A cell shows a string as itself and any other value as its JSON text, escaped either way.
std::string cell(const json& value) {
  // The type test must come first, since get_ref throws on a value that is not a string.
  return html_escape(value.is_string() ? value.get_ref<const std::string&>() : dump(value));
}

// The rows of `rows` (newest first when `newest_first`), at most `limit` of them.
std::string html_table(const json& rows, std::initializer_list<const char*> columns,
                       std::size_t limit, bool newest_first) {
  // Also true for a JSON null, which then shows as none.
  if (rows.empty()) return "<p class=\"none\">none</p>\n";
  std::string out = "<table><tr>";
  for (const char* column : columns) out += fmt::format("<th>{}</th>", html_escape(column));
  out += "</tr>\n";
  std::size_t shown = std::min(limit, rows.size());
  for (std::size_t i = 0; i < shown; ++i) {
    // Newest first assumes the array is stored oldest first: with 3 rows, i = 0 reads index 2 and
    // i = 1 reads index 1. A limit therefore drops the oldest rows. The subtraction cannot wrap,
    // as i stays below rows.size().
    const json& row = rows[newest_first ? rows.size() - 1 - i : i];
    out += "<tr>";
    for (const char* column : columns) {
      // The contains test is needed because operator[] on a const json must not be given a missing
      // key; such a member becomes an empty cell.
      out += "<td>" + (row.contains(column) ? cell(row[column]) : std::string()) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  // With 120 rows and a limit of 50 this reports 70 more.
  if (shown < rows.size()) out += fmt::format("<p>and {} more</p>\n", rows.size() - shown);
  return out;
}

}  // namespace

std::string status_page(const nlohmann::json& state, std::string_view service_status) {
  constexpr std::size_t page_rows = 50;
  const json& watchdog = state.at("watchdog");
  // Appended as a plain literal, not through fmt::format, which would take the braces of the CSS
  // for replacement fields. The refresh value reloads the whole page every 2 seconds.
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"2\">"
      "<title>tessarune back-end stand-in</title><style>"
      "body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #bbb;padding:2px 8px;text-align:left}"
      ".late{color:#fff;background:#c00;padding:2px 6px}.ok{color:#070}.none{color:#888}"
      "</style></head><body>\n<h1>tessarune back-end stand-in</h1>\n";
  if (!service_status.empty()) {
    const auto base = html_escape(service_status);
    // The paths start with a slash, so the base is expected without a trailing one.
    out += fmt::format(
        "<p>tessarune itself: <a href=\"{0}/health/ready\">ready</a> &middot; "
        "<a href=\"{0}/health/live\">live</a> &middot; <a href=\"{0}/metrics\">metrics</a></p>\n",
        base);
  }
  out += fmt::format("<p>The API this stands in for: <a href=\"{0}\">{0}</a> (OpenAPI 3.1)</p>\n",
                     api_document_path);
  out += "<h2>Watchdog</h2>\n";
  // Before the first kick the time is null, and the deadline and late members are not read at all.
  if (watchdog.at("last_kick").is_null()) {
    out += "<p class=\"none\">no kick yet</p>\n";
  } else {
    out += fmt::format("<p>last kick {}, next one due within {} s: {}</p>\n",
                       cell(watchdog.at("last_kick")), cell(watchdog.at("next_kick_before_secs")),
                       watchdog.at("late").get<bool>() ? "<span class=\"late\">LATE</span>"
                                                       : "<span class=\"ok\">on time</span>");
  }
  const json& active = state.at("active_alarms");
  // The heading counts all active alarms, even when the table below is cut at page_rows.
  out += fmt::format("<h2>Active alarms ({})</h2>\n", active.size());
  out += html_table(
      active,
      {"seq", "time", "location_custom_id", "category_topic", "name", "message", "unique_id"},
      page_rows, false);
  out += "<h2>Alarm events, newest first</h2>\n";
  out += html_table(state.at("events"),
                    {"seq", "time", "alarm_value", "location_custom_id", "category_topic", "name",
                     "message", "unique_id"},
                    page_rows, true);
  out += "<h2>Locations</h2>\n";
  // SIZE_MAX lifts the limit, so this table lists every row.
  out += html_table(state.at("locations"), {"custom_id", "name"}, SIZE_MAX, false);
  out += "<h2>Categories</h2>\n";
  out +=
      html_table(state.at("categories"), {"location_custom_id", "topic", "name"}, SIZE_MAX, false);
  out += "<h2>Faults</h2>\n";
  out += html_table(state.at("faults"), {"method", "path", "status", "delay_ms", "count"}, SIZE_MAX,
                    false);
  out += "<h2>Requests, newest first</h2>\n";
  out += html_table(state.at("requests"), {"seq", "time", "method", "path", "status"}, page_rows,
                    true);
  out += "</body></html>\n";
  return out;
}

}  // namespace tessarune::tools
