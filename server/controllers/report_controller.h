#pragma once
// The handlers of the "/report" group. The routes hold one process-wide
// instance.

#include "web/context.h"

namespace controllers {

class ReportController {
 public:
  // Replies Code 1, Data true, whatever the verb. A failed reply write is
  // logged at error level as "Health" with the error.
  void Health(web::Context& context);
};

}  // namespace controllers
