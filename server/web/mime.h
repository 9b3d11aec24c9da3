#pragma once
// Media types for replies that send files.

#include <string>
#include <string_view>

namespace web {

// The media type for a file-name extension such as ".json" (matched without
// regard to case), or "" when the table has none. Text types carry ";
// charset=utf-8".
std::string TypeByExtension(std::string_view extension);

// A type guessed from the first bytes of a file whose extension the table does
// not know: "text/plain; charset=utf-8" for text (including empty), else
// "application/octet-stream".
std::string DetectContentType(std::string_view head);

}  // namespace web
