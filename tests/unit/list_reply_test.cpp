// The list reply written straight from the statement gives exactly the text
// of the records read and then encoded, over rows that the encoder treats
// specially: escapes, ill-formed UTF-8, NULL and odd stored values, integers
// at the 64-bit ends, and lists long enough to grow the buffer onto pages of
// its own. The growing buffer itself keeps its text across every kind of
// growth.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/list_query.h"
#include "db/store.h"
#include "platform/text_buffer.h"
#include "support/archive_fixture.h"
#include "support/report_rows.h"
#include "support/scratch.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using testing_support::RunSql;
using testing_support::ScratchDir;

// The reply the list sends for `query`, and the one the records give.
template <class R>
void ExpectSameReply(const db::Query& query, const std::string& what) {
  platform::TextBuffer one_pass;
  auto count = controllers::detail::EncodeListReply<R>(query, one_pass);
  ASSERT_TRUE(count.ok()) << what << ": " << count.error().text();
  auto rows = db::ReadRows<R>(query);
  ASSERT_TRUE(rows.ok()) << what;
  EXPECT_EQ(*count, static_cast<std::int64_t>(rows->size())) << what;
  EXPECT_EQ(one_pass.view(), type_def::EncodeJson(type_def::CommonResWithData(
                                 type_def::CodeSuccess, *rows)))
      << what;
}

class ListReplyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  }
  ScratchDir tmp;
};

TEST_F(ListReplyTest, TrickyRowsGiveTheRecordsText) {
  // Stored straight by SQL, so the columns hold what the service never writes
  // itself: NULLs where the table allows them, numbers in text columns, texts
  // and fractions in integer columns, blobs, a NUL inside a text.
  RunSql(
      "INSERT INTO event_report (id, type, name, event_id, info, source, "
      "overdue, code, description, file_path, file_size, status, progress, "
      "attchment_paths, args, log_time, event_time, created_time) VALUES "
      "(1, 'a<b>&c', 'quote \" back \\ slash', char(1, 9, 10, 13, 31, 127), "
      "'caf' || char(233) || ' ' || char(8232) || ' ' || char(128512), 1, 1, "
      "9223372036854775807, '', '/r/a.7z', -9223372036854775808, 3, 100, "
      "NULL, NULL, 0, '2024-01-01 10:00:00.000', ''),"
      "(2, CAST(X'C328FFFE80' AS TEXT), CAST(X'61006200' AS TEXT), 42, 3.75, "
      "'7', 1, 'text', X'00FF', NULL, 12.9, 'x', '', "
      "'a,b', '--x', -15, 20240101, 3.5),"
      "(3, '', '', '', NULL, 0, 1, NULL, NULL, NULL, NULL, 0, "
      "NULL, NULL, NULL, NULL, '', '')");
  ExpectSameReply<type_def::ReportModel>(db::Query(), "every row");
  ExpectSameReply<type_def::ReportModel>(
      db::Query().Where("Overdue", 1).OrderBy("-Id").Limit(2), "ordered");
  ExpectSameReply<type_def::ReportModel>(db::Query().Where("Id", 99), "no row");

  // The format itself, pinned for one row: today's escapes and number forms.
  platform::TextBuffer one_pass;
  ASSERT_TRUE(controllers::detail::EncodeListReply<type_def::ReportModel>(
                  db::Query().Where("Id", 1), one_pass)
                  .ok());
  EXPECT_EQ(
      one_pass.view(),
      "{\"Code\":1,\"Data\":[{\"Id\":1,\"Type\":\"a\\u003cb\\u003e\\u0026c\","
      "\"Name\":\"quote \\\" back \\\\ slash\","
      "\"EventId\":\"\\u0001\\t\\n\\r\\u001f\x7f\","
      "\"Info\":\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\",\"Source\":1,"
      "\"Overdue\":1,\"Code\":9223372036854775807,\"Description\":\"\","
      "\"FilePath\":\"/r/a.7z\",\"FileSize\":-9223372036854775808,"
      "\"Status\":3,\"Progress\":100,\"AttchmentPaths\":\"\",\"Args\":\"\","
      "\"LogTime\":0,\"EventTime\":\"2024-01-01 10:00:00.000\","
      "\"CreatedTime\":\"\"}],\"Msg\":\"\"}");
}

TEST_F(ListReplyTest, IssueRowsWithOddTruthValuesGiveTheRecordsText) {
  RunSql(
      "INSERT INTO issue (id, event_id, event_time, status, iid, title, url, "
      "attachment_url, auto_upload) VALUES "
      "(1, 'report_1', '2024-01-01 10:00:00.000', 4, 17, '<t>', 'u', '', 1),"
      "(2, '', '', 0, NULL, NULL, NULL, NULL, 0),"
      "(3, 'r', 'e', 5, -1, 'x', 'y', 'z', 2),"
      "(4, 'r', 'e', 5, 0, 'x', 'y', 'z', 'yes')");
  ExpectSameReply<type_def::IssueModel>(db::Query(), "issues");
}

TEST_F(ListReplyTest, LongListsGiveTheRecordsText) {
  // Past the first room of the reply, past the size from which the buffer has
  // pages of its own, and across the rows between two turns of the gate.
  for (int rows : {300, 5000}) {
    RunSql("DELETE FROM event_report");
    RunSql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO event_report (info, overdue, description, status, "
        "event_time) SELECT printf('info %d <&>', i), 1, "
        "substr(hex(randomblob(60)), 1, 100 + i % 37), i % 9, "
        "printf('2024-01-01 %02d:%02d:00.000', i / 60 % 24, i % 60) FROM n");
    ExpectSameReply<type_def::ReportModel>(db::Query().Where("Overdue", 1),
                                           std::to_string(rows) + " rows");
  }
}

TEST(TextBufferTest, KeepsItsTextThroughEveryGrowth) {
  platform::TextBuffer buffer;
  std::string expected;
  // Small steps on the heap, then onto pages of its own, then remapped.
  for (std::size_t size : {10u, 1000u, 200000u, 300000u, 5000000u}) {
    buffer.Reserve(size);
    ASSERT_GE(buffer.capacity(), size);
    while (expected.size() < size) {
      expected.push_back(static_cast<char>('a' + expected.size() % 26));
    }
    std::copy(expected.begin() + static_cast<std::ptrdiff_t>(buffer.size()),
              expected.end(), buffer.data() + buffer.size());
    buffer.Resize(expected.size());
    ASSERT_EQ(buffer.view(), expected) << size;
  }
  platform::TextBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_EQ(buffer.size(), 0u);  // NOLINT(bugprone-use-after-move)
  moved = platform::TextBuffer();
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
