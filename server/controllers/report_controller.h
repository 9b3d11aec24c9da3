#pragma once
// The handlers of the "/report" group. The routes hold one instance of their
// own; the report-creation counter that counts is the one on
// reportControllerInstance (controllers/report_creation.h). Every handler runs
// on the thread of its HTTP request and answers with the reply envelope as
// HTTP 200 (the download answers with the file when it succeeds); the outcome
// is in Code. Only the creation takes a lock of the service's own.

#include "web/context.h"

namespace controllers {

class ReportController {
 public:
  // POST /api/report/create, JSON body type_def::CreateReportDto. In order:
  //  1. a body that cannot be decoded is logged at error level with the
  //     decoder's text and the decoded fields are used;
  //  2. an event time that does not read as "YYYY-MM-DD HH:mm:ss.SSS" (also a
  //     one-digit hour, a comma for the point, several blanks before the time;
  //     a real calendar date) logs "error in parse event time: %v" with the
  //     text and replies Code -1, Data null, Msg "Can not format eventTime by
  //     layout YYYY-MM-DD HH:mm:ss.SSS";
  //  3. Source 5 while a Source-5 report is in status 1 or 2: Code 3002, Data
  //     null, nothing logged;
  //  4. a stored report whose event time lies in the received time's second or
  //     the second before: warns "There are similar event reports being
  //     processed: " with the request as received and replies Code 1 with that
  //     record;
  //  5. LogTime 0 becomes 15;
  //  6. not Source 5, same Source and Code as lastReport and less than 10 s
  //     after it (or before it): warns "There is a similar event in a short
  //     period of time: " with the stored report of lastReport's event time
  //     (an empty record when none) and replies Code 3003 with it;
  //  7. otherwise handlerDebounceTimer creates the report, which repeats 4 and
  //     6 under debounceMutex, and the reply is Code 1 with the new record (or
  //     the reply of the repeated check that answered).
  // A failed write of a 3003 reply or of the created record's reply logs
  // "CreateReport" with the error at error level. The request's thread.
  void CreateReport(web::Context& context);

  // GET, query parameter `id` (controllers/query_params.h). Replies Code 1
  // with the whole record of that id, or Code 3001 with Data null when there
  // is none (an absent or malformed id reads as 0). A failed reply write is
  // logged at error level as "QueryReportStatus" with the error.
  void QueryReportById(web::Context& context);

  // POST, JSON body type_def::UpdateReportDto. A body that cannot be decoded
  // is logged at error level with the decoder's text and the decoded fields
  // are used. No record with the Id: Code 3001. Otherwise writes the
  // Description column alone (a status, progress or mark written meanwhile by
  // another thread is kept), logs "UpdateReportDescription err:" on a failed
  // write and "UpdateReportDescription res:" with the rows changed, and
  // replies Code 1 with that number (1 written, 0 not). The archive is not
  // touched. Reply write failures: "UpdateReportDescription".
  void UpdateReportDescription(web::Context& context);

  // GET, the list query of controllers/list_query.h over the reports whose
  // Overdue is 1. Logs "QueryReportList result count: %v"; reply write
  // failures: "QueryReportList".
  void QueryReportList(web::Context& context);

  // GET, query parameter `path`: sends a file that lies inside one of the two
  // workspaces (TulmWsPath, VandryWsPath). Refusals, Code -1: "path is
  // required", "path must be an absolute path", "illegal path" (outside both
  // workspaces, compared with regard to case after lexical cleaning, or
  // holding a NUL byte), "path is a directory". The cleaned path that was
  // tested is opened (links inside a workspace are followed); an open or
  // status failure is logged ("DownloadFile open err:", "DownloadFile stat
  // err:") and answered Code 3001 with "open file error: open <path as
  // received>: <cause>" (or "stat file error: stat ..."); a FIFO, socket or
  // device is answered so with the cause "not a regular file", told before any
  // open and again on the descriptor. A regular file is sent through
  // web::ServeContent (ranges, date conditions) with Content-Type
  // from the extension table, Content-Disposition `attachment;
  // filename="<last element>"` and the length of the bytes sent. Nothing is
  // logged on success, nor for a failed reply write.
  void DownloadFile(web::Context& context);

  // POST, body ignored. Marks every report with Overdue 1 and Status above 2
  // as Overdue 3 (that column alone), all of them first, then removes their
  // archive files in the order read; a missing or unremovable file is passed
  // over. A failed read is logged at error level as "Query db err:" and
  // changes nothing. Replies Code 1, Data null. Reply write failures:
  // "DeleteAllCompressedFiles".
  void DeleteAllCompressedFiles(web::Context& context);

  // POST, body ignored. Cancels and discards the waiting compressions
  // (utils::ClearTaskChannels), deletes every report row ("DELETE FROM
  // event_report"; a failure is logged at error level as "Clearing table
  // failed:" and the reset goes on), removes the report folder with its
  // content, and replies Code 1, Data null. Issue records, the settings, the
  // working folder and the last accepted event stay. Reply write failures:
  // "RestoreFactorySettings".
  void RestoreFactorySettings(web::Context& context);

  // Replies Code 1, Data true, whatever the verb. A failed reply write is
  // logged at error level as "Health" with the error.
  void Health(web::Context& context);

  // The report-creation counter: creation steps left before the next one
  // starts a file scan. Only reportControllerInstance's counts; read and
  // changed only while debounceMutex is held.
  int filetaskResidualTimes = 10;
};

}  // namespace controllers
