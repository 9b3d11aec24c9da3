#pragma once
// The list query shared by the report list and the issue list. A list names
// only its base set (its table and the conditions of its own) and its two log
// labels; the parameters, the time checks, the status filter, the order, the
// row count and the replies are the same for both:
//
//   limit  (integer, 0)  > 0: at most limit rows, no order asked (ascending
//                        id); 0: every row, ascending id; < 0: at most
//                        -limit rows by descending id (INT64_MIN: all rows)
//   start  (integer, 0)  > 0: that many rows of the order skipped first
//   status (integer, 0)  not 0: only rows whose Status equals it
//   startTime (text, "none")  not "none": must pass the event time check;
//                        rows whose EventTime text is >= it, compared as text
//   endTime   (text, "none")  likewise, rows whose EventTime text is <= it
//
// A bad startTime is reported before endTime is looked at. Every handler runs
// on its request's thread; nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "conf/log.h"
#include "controllers/reply.h"
#include "db/store.h"
#include "platform/fields.h"
#include "platform/text_buffer.h"
#include "type_def/codes.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "web/context.h"

namespace controllers {

struct ListQueryParams {
  std::int64_t limit = 0;
  std::int64_t start = 0;
  std::int64_t status = 0;
  std::string startTime = "none";
  std::string endTime = "none";
};

// The list parameters of `request` (query_params.h rules), absent or empty
// ones at their defaults.
ListQueryParams ReadListQueryParams(const web::Request& request);

// Adds the filters, the order, the limit and the offset of `params` to
// `query`, which holds the base set. When a time parameter fails the event
// time check, logs at error level "error in parse start time: %v" (or "error
// in parse end time: %v") with the text and returns the refusal to send: Code
// -1, Data null, Msg "Can not format startTime by layout YYYY-MM-DD
// HH:mm:ss.SSS" (or endTime); `query` is then not to be run. nullopt when the
// query is ready.
std::optional<type_def::CommonRes> BuildListQuery(const ListQueryParams& params,
                                                  db::Query& query);

// What tells one list from another.
struct ListLabels {
  // Information line with the number of rows read, e.g. "QueryReportList
  // result count: %v".
  std::string_view count_line;
  // Error-level label of a reply that cannot be written, e.g.
  // "QueryReportList".
  std::string_view reply_label;
};

namespace detail {

// Room made ready for a list reply; it grows by doubling from there.
inline constexpr std::size_t kListReplyStart = 64 * 1024;

// Writes the row as the JSON object that EncodeJson writes for the record
// ReadRows<R> reads from it: the same members in the same order, each value
// converted as the record's field would hold it (db::detail::ForEachRowValue),
// a member without a column as a fresh record has it.
template <platform::Record R>
void PutRowJson(type_def::detail::JsonWriter& w,
                const db::detail::RowCells& cells) {
  static const R kFresh{};
  w.Put('{');
  bool first = true;
  db::detail::ForEachRowValue<R>(cells, [&](const auto& f, const auto& v) {
    type_def::detail::PutMemberKey<R>(w, f.json, first);
    first = false;
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                 db::detail::NotStored>) {
      type_def::detail::EncodeValue(w, f.Get(kFresh));
    } else {
      type_def::detail::EncodeValue(w, v);
    }
  });
  w.Put('}');
}

// Runs `query` and writes the success reply of its rows into `out` in one
// pass, each row straight from the statement: the same text as
// EncodeJson(CommonResWithData(CodeSuccess, *ReadRows<R>(query))). Returns
// the number of rows; on a failure `out` holds a part of a reply, not to be
// sent. The statement is done when it returns.
template <platform::Record R>
platform::Result<std::int64_t> EncodeListReply(const db::Query& query,
                                               platform::TextBuffer& out) {
  type_def::detail::JsonWriter w(out, kListReplyStart);
  platform::Result<std::int64_t> rows = std::int64_t{0};
  type_def::detail::PutCommonRes(
      w, type_def::CodeSuccess, {}, [&](type_def::detail::JsonWriter& w) {
        w.Put('[');
        bool first = true;
        rows = db::ScanRows<R>(query, [&](const db::detail::RowCells& cells) {
          if (!first) w.Put(',');
          first = false;
          PutRowJson<R>(w, cells);
        });
        w.Put(']');
      });
  return rows;
}

}  // namespace detail

// Answers a list request over the rows of R in `base`: the refusal of
// BuildListQuery, or Code 1 with the rows read as Data (an empty list when
// none matches), written straight from the statement into the reply, which is
// sent once the statement is done. A failed read is logged at error level
// with the error's text as the whole message, the count line then shows 0 and
// Data is null. A reply that cannot be written is logged at error level as
// `reply_label` with the error. The request's thread.
template <platform::Record R>
void QueryList(web::Context& context, db::Query base,
               const ListLabels& labels) {
  platform::Error err;
  if (auto refusal =
          BuildListQuery(ReadListQueryParams(context.request), base)) {
    err = ServeJson(context, *refusal);
  } else {
    platform::TextBuffer reply;
    if (auto rows = detail::EncodeListReply<R>(base, reply); rows.ok()) {
      conf::LogInfo(labels.count_line, *rows);
      err = ServeJsonText(context, std::move(reply));
    } else {
      conf::LogError(rows.error());
      conf::LogInfo(labels.count_line, 0);
      err = ServeJson(context,
                      type_def::CommonRes{type_def::CodeSuccess, {}, {}});
    }
  }
  if (!err.ok()) conf::LogError(labels.reply_label, err);
}

}  // namespace controllers
