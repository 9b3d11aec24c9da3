#pragma once
// The handlers of the "/issue" group. The routes hold one process-wide
// instance. Every handler runs on the thread of its HTTP request, takes no lock
// of the service's own and answers with the reply envelope as HTTP 200; the
// outcome is in Code (type_def/codes.h), Data null and Msg empty unless said.
// The tracker work itself belongs to service/tracker/issue_flow.h: these
// handlers decide whether it may start and what the client is told.

#include "web/context.h"

namespace controllers {

class IssueController {
 public:
  // GET, query parameter `id` as text, compared with the numeric id by the
  // database ("007" finds 7; a text that is no number finds nothing). A failed
  // or empty issue lookup is logged at error level as "QueryIssueById err:"
  // with the error; then the report of that id is looked up (not logged): none
  // gives Code 3001, otherwise its issue record is created (automatic upload
  // off) and used whether or not it was stored. A record bound to a tracker
  // issue (Iid > 0) is refreshed: on a tracker error "Query issue status
  // online err:" is logged and the stored values are replied; otherwise the
  // tracker's status is written (also when unchanged) and its title when it
  // is not empty and differs. Replies Code 1 with the record. Reply write
  // failures: "api return error" after 3001, "QueryIssueById" after Code 1.
  void QueryIssueById(web::Context& context);

  // GET, the list query of controllers/list_query.h over every issue record.
  // Logs "QueryIssueList result count: %v"; reply write failures:
  // "QueryIssueList".
  void QueryIssueList(web::Context& context);

  // POST, JSON body controllers::EventDto. Checks in order, the first failing
  // one decides: an undecodable body is logged at error level with the
  // decoder's text and the id decoded so far is used; no issue record or no
  // report: warning "submit issue warning, id: %v not found.", 3001 (a missing
  // issue record is not created here); report status not 3: warning "submit
  // issue warning: report.Status is: %v", 4004; issue status 2, 4 or 5:
  // warning "submit issue warning: issue.Status is: %v", 4005. Otherwise runs
  // service::SubmitIssueWithAttachment on this thread and replies with its
  // result code (1, 4001, 4002 or 4003) once the whole submission has ended.
  // Only a failed write of the 3001 reply is logged ("submit issue by id
  // error").
  void SubmitIssueById(web::Context& context);

  // POST, JSON body type_def::UploadReportToIssueDto (ids as numbers or texts
  // of decimal integers). Checks in order: undecodable body or an id not above
  // 0: warning "upload report to issue with invalid params: %+v, err: %v",
  // -1; no report: 3001; report status not 3 or no FilePath: 4004; archive
  // not found or a folder: 4004; the issue record (created when missing) in
  // status 2: 4005. Then runs service::UploadReportToExistingIssue on this
  // thread, binding the record to the requested issue only when it has no Iid,
  // and replies with the flow's code. No reply write failure is logged.
  void UploadReportToIssue(web::Context& context);
};

}  // namespace controllers
