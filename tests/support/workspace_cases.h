#pragma once
// The cases of tests/data/workspace_files.tsv: a text or a kind of file given
// as /etc/default/tulm, with the folder that run.sh's control_workspace prints
// and the folder and warning that the service gives. The script's self-test
// reads the same table, so the two readers are held to the same cases.

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// One line of the table (its head describes the fields), escapes decoded.
struct WorkspaceFileCase {
  std::string name;
  std::string kind;
  std::optional<std::string> text;    // nullopt: "-"
  std::optional<std::string> script;  // nullopt: control_workspace returns 1
  std::string service;
  std::optional<std::string> warning;  // nullopt: no warning
  // The variable to set (a value) or unset (nullopt) for the case, if any.
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;
};

// Every case, in the table's order. A line that cannot be read is a test
// failure (ADD_FAILURE) and left out.
std::vector<WorkspaceFileCase> ReadWorkspaceFileCases();

// Lays `c` out in the empty folder `dir` as its kind says and returns the path
// to read as the workspace file (ADD_FAILURE when it cannot).
std::string MakeWorkspaceFile(const WorkspaceFileCase& c,
                              const std::string& dir);

// `text` with each "<cwd>" replaced by `cwd`.
std::string WithWorkingFolder(std::string text, const std::string& cwd);

}  // namespace testing_support
