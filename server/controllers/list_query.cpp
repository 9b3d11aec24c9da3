#include "controllers/list_query.h"

#include <limits>

#include "controllers/query_params.h"
#include "platform/text.h"
#include "service/collection/report_create.h"
#include "type_def/codes.h"

namespace controllers {

ListQueryParams ReadListQueryParams(const web::Request& request) {
  ListQueryParams params;
  params.limit = QueryInt(request, "limit");
  params.start = QueryInt(request, "start");
  params.status = QueryInt(request, "status");
  params.startTime = QueryText(request, "startTime", "none");
  params.endTime = QueryText(request, "endTime", "none");
  return params;
}

namespace {

type_def::CommonRes Refusal(std::string msg) {
  type_def::CommonRes res;
  res.Code = type_def::CodeInvalidInput;
  res.Msg = std::move(msg);
  return res;
}

// The two time bounds, checked in this order.
struct TimeBound {
  std::string ListQueryParams::*text;
  const char* condition;
  const char* log_line;
  const char* message;
};
const TimeBound kTimeBounds[] = {
    {&ListQueryParams::startTime, "EventTime__gte",
     "error in parse start time: %v",
     "Can not format startTime by layout YYYY-MM-DD HH:mm:ss.SSS"},
    {&ListQueryParams::endTime, "EventTime__lte", "error in parse end time: %v",
     "Can not format endTime by layout YYYY-MM-DD HH:mm:ss.SSS"},
};

}  // namespace

std::optional<type_def::CommonRes> BuildListQuery(const ListQueryParams& params,
                                                  db::Query& query) {
  for (const TimeBound& bound : kTimeBounds) {
    const std::string& text = params.*bound.text;
    if (text == "none") continue;
    if (!service::EventTimeAccepted(text)) {
      // The text came with the request: escape what could break the line.
      conf::LogError(bound.log_line, platform::EscapeControlChars(text));
      return Refusal(bound.message);
    }
    // Compared as text, exactly as received: stored times carry no zone.
    query.Where(bound.condition, text);
  }
  if (params.status != 0) query.Where("Status", params.status);

  if (params.limit < 0) {
    query.OrderBy("-Id");
    // INT64_MIN has no negation; it asks for every row like no limit at all.
    if (params.limit != std::numeric_limits<std::int64_t>::min())
      query.Limit(-params.limit);
  } else if (params.limit > 0) {
    query.Limit(params.limit);
  }
  // With no limit the store gives the database INT64_MAX as the row limit so
  // the offset applies.
  if (params.start > 0) query.Offset(params.start);
  return std::nullopt;
}

}  // namespace controllers
