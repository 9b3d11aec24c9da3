#pragma once
// The INI reader shared by conf/app.conf and the two workspace files
// (/etc/default/...).
//
// Rules: CR LF, LF and CR alone each end a line, and a UTF-8 byte order mark at
// the very start is skipped. Blank lines are skipped; a line whose first
// non-blank character is "#" or ";" is a comment; "[name]" starts a section;
// any other line is key=value split at the first "=". Blanks around key and
// value are removed, keys are kept in lower case (so lookups ignore case), one
// double quote at either end of the value is removed, and a value that begins
// with "${" and ends with "}" is one reference as a whole, "${NAME}" or
// "${NAME||fallback}": it is replaced by the environment variable NAME, or by
// the fallback when NAME is unset or empty (so "${A}/${B}" names the variable
// "A}/${B"; any other value is taken as written). A NAME with "=" in it is no
// variable's and reads as unset. Any other line, and any line holding a NUL
// byte, makes the whole file unreadable.

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace conf {

// Keys of the lines before the first section line are stored as "key"; keys
// inside a section as "section::key". Section names and keys are in lower case.
using IniValues = std::map<std::string, std::string>;

// A parsed file.
struct IniFile {
  IniValues values;
  // For each key of `values` whose value was a reference, the variable it
  // named (set or not, never empty and without "="), so that a caller can
  // tell why a value is empty or take a secret's variable out of the
  // environment.
  std::map<std::string, std::string> variables;
};

// Parses INI text. On a line that follows none of the rules, returns the error
// "bad line N" (kInvalidArgument) and nothing of the file is kept; the line
// itself is left out of the text, as it may hold a secret. `bad_line`, when
// given, receives N on that error and 0 otherwise. Any thread.
platform::Result<IniFile> ParseIni(std::string_view text,
                                   int* bad_line = nullptr);

// Reads and parses the file at `path`. A file that cannot be read gives
// ReadFile's error worded as the reason alone (kNotFound when it is missing),
// a bad line ParseIni's error; `bad_line`, when given, receives the bad line's
// number, 0 for any other outcome. Any thread.
platform::Result<IniFile> ReadIniFile(const std::string& path,
                                      int* bad_line = nullptr);

// The value of `key` (any case) in `values`, or "" when absent.
std::string IniValue(const IniValues& values, std::string_view key);

// The variable that the value of `key` (any case) in `file` named, or "" when
// the key is absent or its value was no reference.
std::string IniVariable(const IniFile& file, std::string_view key);

}  // namespace conf
