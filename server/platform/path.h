#pragma once
// Lexical path handling with the usual slash-path rules (no file system
// access).

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Shortest lexically equal path: repeated "/" folded, "." removed, ".."
// resolved against the element before it (a rooted path never goes above "/");
// "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives
// "".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The last element ("a/b/" gives "b"; "" gives "."; "/" gives "/").
std::string BaseName(std::string_view path);

// Everything but the last element, cleaned ("a/b" gives "a"; "b" gives ".").
std::string DirName(std::string_view path);

// The extension of the last element, including the dot ("a.tar.gz" gives
// ".gz"), or "".
std::string Extension(std::string_view path);

bool IsAbsolute(std::string_view path);

// True when `path` is `folder` or lies below it, both cleaned as CleanPath
// does; on the text alone, so links play no part and letter case counts.
// "/" holds every absolute path; "/a/bc" is not below "/a/b".
bool IsWithin(std::string_view path, std::string_view folder);

}  // namespace platform
