#pragma once
// The event time of a report as creation and compression both read it: the
// tolerant reading of the client's text and the stamps made from it (event
// ids, archive names, attachment copy names). No file system access; any
// thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/timefmt.h"

namespace service::detail {

// The event time text read without a time zone. Besides the strict layout
// "YYYY-MM-DD HH:mm:ss.SSS" it takes what the creation endpoint lets through: a
// one-digit hour, a comma before the milliseconds, several blanks between date
// and time. nullopt when none fits.
std::optional<platform::CivilTime> readEventTime(std::string_view text);

// "YYYYMMDD_HH_mm_ss" of the event time text, the digits of the text itself
// (the zero time when the text cannot be read).
std::string eventStamp(std::string_view event_time);
// The same of a civil time: the stamp of event ids, archive names and
// attachment copies.
std::string eventStamp(const platform::CivilTime& t);

// The copy name of attachment `path`: "attachment_" + stamp + "_" + last
// element (trailing slashes ignored).
std::string attachmentCopyName(std::string_view stamp, std::string_view path);

}  // namespace service::detail
