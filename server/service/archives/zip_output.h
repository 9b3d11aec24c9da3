#pragma once
// Writing a ZIP archive with libzip into a file the caller opened, and the
// header fields libzip cannot write itself.
//
// libzip writes an archive into a temporary file and renames it over the
// target, and it cannot write a DOS time and date of 0 (it writes 1980-01-01)
// nor two entries of the same name. The description rewrite needs all three:
// the new file is created (or truncated) by the caller with its own mode, every
// entry carries time and date 0, and several entries may share a name. So the
// archive goes through a libzip source that writes straight into a descriptor,
// entries whose name is taken are added under a stand-in name of the same
// length, and PatchZipEntryHeaders puts the zero times and the real names into
// the finished file.

#include <zip.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/error.h"

namespace service::detail {

// A libzip source that writes an archive into `fd` from offset 0 (truncating
// the file when writing begins) and reads it back. `fd` stays the caller's: it
// must stay open until the archive that uses the source is closed or
// discarded, and the caller closes it. An archive without entries is written
// as an empty ZIP archive, not removed. nullptr on failure (`error` set).
zip_source_t* NewFdZipTarget(int fd, zip_error_t* error);

// A name of the same length as `name`, differing only in ASCII characters
// other than "/" (so its encoding class and a final "/" stay), that is not in
// `taken`. nullopt when `name` has too few such characters to find one.
std::optional<std::string> StandInName(const std::string& name,
                                       const std::set<std::string>& taken);

// Rewrites the finished archive in `fd`: the modification time and date
// fields of every entry's local and central header become 0, and an entry
// whose central name is a key of `real_names` gets the mapped name (same
// length) in both headers. ZIP64 directories are followed. Fails with a text
// that names the damaged structure when the archive cannot be walked; the
// headers patched before that stay patched.
platform::Error PatchZipEntryHeaders(
    int fd, const std::map<std::string, std::string>& real_names);

}  // namespace service::detail
