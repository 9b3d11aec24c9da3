/*
 * Builds the one-name attachment set once, on first call; Init only forces that call.
 */
#include "type_def/constants.h"

namespace type_def {

const std::set<std::string>& AttachmentValidStatus() {
  static const std::set<std::string> kSet = {"summary.log"};
  return kSet;
}

void InitAttachmentValidStatus() { (void)AttachmentValidStatus(); }

}  // namespace type_def
