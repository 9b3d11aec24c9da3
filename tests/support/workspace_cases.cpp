/*
 * Reads the workspace-file case table from the source tree and turns each case into files.
 * ReadWorkspaceFileCases skips blank and '#' lines, splits each other line on tabs into exactly
 * seven fields, and decodes the escaped ones with Decode. Any malformed line is reported through
 * ADD_FAILURE and dropped, so the other lines still run. MakeWorkspaceFile then lays a case out in
 * an empty folder, and WithWorkingFolder fills "<cwd>" into the expected texts.
 */
#include "support/workspace_cases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "support/archive_fixture.h"

namespace testing_support {
namespace {

// SKARVEL_SOURCE_DIR must expand to a string literal, because it is joined to the rest by literal
// concatenation; the table is therefore found wherever the tests run from.
constexpr char kTable[] = SKARVEL_SOURCE_DIR "/tests/data/workspace_files.tsv";

// `field` with the escapes \n, \r, \t, \\ and \xHH decoded; nullopt for any
// other backslash, which printf %b on the script's side could read otherwise.
std::optional<std::string> Decode(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // A backslash that ends the field has nothing to escape, so the field is rejected.
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // With 'x' at index i, the two hex digits sit at i+1 and i+2, so i+2 must be a valid
        // index; a field cut short after \x is rejected.
        if (i + 2 >= field.size()) return std::nullopt;
        const char* digits = field.data() + i + 1;
        unsigned byte = 0;
        const auto [end, error] = std::from_chars(digits, digits + 2, byte, 16);
        // Both characters must be hex digits: a digit followed by any other character makes
        // from_chars stop early, and the end check rejects it.
        if (error != std::errc() || end != digits + 2) return std::nullopt;
        out += static_cast<char>(byte);
        // This skips the two digits; the loop's own ++i then moves past the second one.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  // getline yields no field after a final tab, so "a\tb\t" gives two fields, not three, and such a
  // line fails the size check.
  for (std::string field; std::getline(in, field, '\t');)
    fields.push_back(field);
  return fields;
}

// A field that may be "-"; nullopt for that, else decoded into `out`.
bool DecodeOptional(const std::string& field, std::optional<std::string>* out) {
  // "-" means the field is absent. Any other text must decode, or the whole line fails.
  if (field == "-") {
    out->reset();
    return true;
  }
  *out = Decode(field);
  return out->has_value();
}

}  // namespace

std::vector<WorkspaceFileCase> ReadWorkspaceFileCases() {
  std::ifstream in(kTable, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << kTable;
  std::vector<WorkspaceFileCase> cases;
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // Skipped lines are still counted, so a failure names the line's real number in the file.
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> f = SplitTabs(line);
    WorkspaceFileCase c;
    // All seven columns are required; a line with fewer or more is unreadable.
    bool ok = f.size() == 7;
    if (ok) {
      c.name = f[0];
      c.kind = f[1];
      if (f[2] != "-") {
        // The text is written inside double quotes, so an empty text ("" in the file) stays
        // distinct from an absent one ("-").
        ok = f[2].size() >= 2 && f[2].front() == '"' && f[2].back() == '"';
        if (ok)
          c.text = Decode(std::string_view(f[2]).substr(1, f[2].size() - 2));
        ok = ok && c.text.has_value();
      }
      std::optional<std::string> service;
      // The && chain stops at the first field that fails. The service column must hold a value:
      // "-" there makes the line unreadable.
      ok = ok && DecodeOptional(f[3], &c.script) &&
           DecodeOptional(f[4], &service) && service.has_value() &&
           DecodeOptional(f[5], &c.warning);
      if (service) c.service = *service;
      if (f[6] != "-") {
        // "NAME=value" sets the variable, while "NAME" alone leaves env_value empty, which means
        // unset. For "HOME=/x", eq is 4, giving name "HOME" and value "/x"; without '=', substr(0,
        // npos) takes the whole field.
        const std::size_t eq = f[6].find('=');
        c.env_name = f[6].substr(0, eq);
        if (eq != std::string::npos) c.env_value = f[6].substr(eq + 1);
      }
    }
    if (!ok) {
      ADD_FAILURE() << kTable << ":" << line_no << ": cannot be read: " << line;
      continue;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string MakeWorkspaceFile(const WorkspaceFileCase& c,
                              const std::string& dir) {
  // The case's text is always written to dir/file first; the kind then decides whether it becomes
  // the path that is read.
  const std::string beside = dir + "/file";
  if (c.text.has_value()) WriteFile(beside, *c.text);
  const std::string file = dir + "/tulm";
  int rc = 0;
  if (c.kind == "file") {
    // "file" moves the text into place. A case without text leaves nothing to move, so rename
    // fails and this is reported below.
    rc = ::rename(beside.c_str(), file.c_str());
  } else if (c.kind == "missing") {
    // Nothing to make.
  } else if (c.kind == "folder") {
    rc = ::mkdir(file.c_str(), 0755);
  } else if (c.kind == "fifo") {
    rc = ::mkfifo(file.c_str(), 0600);
  } else if (c.kind.starts_with("link:")) {
    // Everything after the five-character "link:" prefix is the link target. For example,
    // "link:file" makes dir/tulm a relative link to dir/file.
    rc = ::symlink(c.kind.substr(5).c_str(), file.c_str());
  } else if (c.kind == "under-file") {
    // The returned path lies below dir/file, where no folder can be, so reading it fails.
    return beside + "/tulm";
  } else {
    ADD_FAILURE() << c.name << ": unknown kind " << c.kind;
  }
  // rc stays 0 for "missing", for "under-file" and for an unknown kind, so only a failed system
  // call reaches this report.
  if (rc != 0) ADD_FAILURE() << c.name << ": cannot make " << file;
  return file;
}

std::string WithWorkingFolder(std::string text, const std::string& cwd) {
  static constexpr std::string_view kCwd = "<cwd>";
  // The search resumes after the inserted text, so a cwd that itself contains "<cwd>" is not
  // replaced again. For example, "a<cwd>b<cwd>" with cwd "/w" becomes "a/wb/w".
  for (std::size_t at = text.find(kCwd); at != std::string::npos;
       at = text.find(kCwd, at + cwd.size()))
    text.replace(at, kCwd.size(), cwd);
  return text;
}

}  // namespace testing_support
