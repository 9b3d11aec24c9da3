#pragma once
// One source of a report's archive. Lists of them are built by the file
// selection, the in-use waits and the compression pipeline, and consumed in
// list order by the archive builder.

#include <string>

namespace service {

struct compressSource {
  std::string Path;
  bool IsDir = false;
};

}  // namespace service
