#pragma once
// The handlers of the "/report" group. The routes hold one process-wide
// instance. Every handler runs on the thread of its HTTP request, takes no lock
// of the service's own and answers with the reply envelope as HTTP 200 (the
// download answers with the file when it succeeds); the outcome is in Code.

#include "web/context.h"

namespace controllers {

class ReportController {
 public:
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
  // received>: <cause>" (or "stat file error: stat ..."). A file is sent
  // through web::ServeContent (ranges, date conditions) with Content-Type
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
};

}  // namespace controllers
