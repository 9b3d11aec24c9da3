#pragma once
// The fixed attachment-name set: an attachment whose base name is in it goes to
// the top of the report's archive instead of under the attachment folder.

#include <set>
#include <string>

namespace type_def {

// Made once at start-up, before anything else runs; read-only afterwards.
const std::set<std::string>& AttachmentValidStatus();

// Builds the set (first start step). Calling it again changes nothing.
void InitAttachmentValidStatus();

}  // namespace type_def
