/*
 * Reads the client's event-time text into a civil time, rewriting the looser forms into the strict
 * layout before reading them, and formats civil times into the stamps used for ids and copy names.
 */
#include "service/collection/event_time.h"

#include <cstdio>

#include "platform/path.h"

namespace service::detail {

std::optional<platform::CivilTime> readEventTime(std::string_view text) {
  if (auto strict = platform::ParseEventTime(text)) return strict;
  // Bring the looser forms back to the strict layout, then read that.
  if (text.size() < 11 || text[10] != ' ') return std::nullopt;
  std::string normal(text.substr(0, 10));
  normal += ' ';
  // The blank after the date has already been appended, so i skips over the whole run of blanks.
  std::size_t i = 10;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::string_view clock = text.substr(i);
  const std::size_t at = normal.size();  // where the time of day begins
  // A colon in the second position means a one-digit hour, so "9:05:07" becomes "09:05:07".
  if (clock.size() > 1 && clock[1] == ':') normal += '0';
  normal += clock;
  // at + 8 is the position just after "HH:mm:ss", where a comma is turned into the dot.
  if (normal.size() > at + 8 && normal[at + 8] == ',') normal[at + 8] = '.';
  return platform::ParseEventTime(normal);
}

std::string eventStamp(std::string_view event_time) {
  return eventStamp(readEventTime(event_time).value_or(platform::CivilTime{}));
}

std::string eventStamp(const platform::CivilTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d_%02d_%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string attachmentCopyName(std::string_view stamp, std::string_view path) {
  std::string name = "attachment_";
  name += stamp;
  name += '_';
  name += platform::BaseName(path);
  return name;
}

}  // namespace service::detail
