#pragma once
// The service's only client of the issue tracker: a GitLab server reached
// through its REST API v4. All issues go into one project (number "602", path
// "tulm/QV") with the label "bug".
//
// The base address (http or https, any port, optionally a path) and the
// access token are tracker_base_url and tracker_token of conf/app.conf as the
// configuration step loaded them at start: each call takes them from the
// process-wide configuration, so an edit of the file is seen only after a
// restart. With no base address every call fails at once. The token goes only
// into the "PRIVATE-TOKEN" header: never into an error text. A user name and
// password in the base address (the form of a git remote) go only to the
// tracker with the calls: every address this module hands out, and every
// address in an error text, is without them.
//
// Each call makes one request on a fresh client (connection attempt bounded
// at 30 s; a transfer with no progress for 5 minutes is aborted) and blocks
// its thread until the exchange ends, with the process gate given up. The
// calls neither log nor retry: every failure comes back as an error value
// worded as below ("%w" is the underlying error's text, a status text is the
// code, a blank and the reason phrase, e.g. "201 Created"). Connection
// failures that mean the tracker cannot be reached (name resolution, refused
// or timed-out connection) have the kind platform::ErrorCode::kUnavailable
// and carry "unreachable host" in their text. Any thread; calls share no
// state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "type_def/issue_info.h"

namespace service {

inline constexpr std::string_view kGitlabProjectId = "602";
inline constexpr std::string_view kGitlabProjectPath = "tulm/QV";
inline constexpr std::string_view kGitlabIssueLabel = "bug";

// The tracker's base address as configured, ending with "/" ("/" appended
// when the configured value lacks it); "" when none is configured. The calls
// go to it as it is, user name and password included.
std::string GitlabBaseUrl();

// GitlabBaseUrl() without its user-information part: the base of every
// address the service stores, answers or logs (issue and attachment
// addresses, error texts), which must not carry the credentials.
std::string GitlabWebBaseUrl();

// `url` without its user-information part. The authority follows a scheme and
// "://", or, without them, begins the text (the HTTP client guesses the
// scheme of such an address); it runs to the first "/", "?" or "#", and
// everything of it up to and including its last "@" is dropped:
// "http://user:pw@host:8001/x" gives "http://host:8001/x", "user@host/"
// gives "host/", "http://@host/" gives "http://host/". The last "@" counts,
// not the first, so that an "@" left unescaped in a password cannot leave the
// rest of it behind. An address without "@" in its authority comes back
// unchanged.
std::string WithoutUserInfo(std::string_view url);

// Creates an issue (POST .../issues, JSON body {"assignee_ids":[],
// "description":..,"title":..,"labels":["bug"]}). Returns the new issue's iid
// on status 201. Fails with the client's own error on a transport failure,
// "create issue API error: <status text>, <body>" on any other status, the
// decoder's error when the reply's first JSON value is not an issue, and
// "create issue API error: <status text>, no positive iid in the reply:
// <body>" when that issue has no iid above 0 (so a result is always above 0).
platform::Result<std::int64_t> SubmitIssueOnGitlab(
    const std::string& title, const std::string& description);

// Uploads a file and returns its markdown link (`detail::uploadAttachment`
// reduced to its markdown, errors passed on unchanged).
platform::Result<std::string> UploadAttachment(const std::string& path);

// Appends "\n\n" and `markdown` to issue `iid`'s description: reads the issue
// (GetIssueInfo), then PUTs the new description. Fails with "query issue
// description error: %w" when the read fails, "put request error: %w" on a
// transport failure, "update issue error[<code>]: <body>" on a status other
// than 200.
platform::Error UpdateIssueDescription(std::int64_t iid,
                                       const std::string& markdown);

// Posts `comment` as a note on issue `iid` (JSON body {"body":..}). Fails with
// "post issue comment error: %w" on a transport failure, "create issue comment
// API error [<code>]: <body>" on a status other than 201.
platform::Error CreateIssueComment(std::int64_t iid,
                                   const std::string& comment);

// Reads issue `iid`. Fails with the client's own error on a transport
// failure, "query issue description error: <status text>" on a status other
// than 200, or the decoder's error when the reply's first JSON value is not an
// issue (a time stamp that is not an RFC 3339 date-time included).
platform::Result<type_def::IssueInfo> GetIssueInfo(std::int64_t iid);

struct IssueTitleState {
  std::int64_t status = 0;  // IssueStatusOpened (4) or IssueStatusClosed (5)
  std::string title;
};

// Reads only the title and state of issue `iid` (GET ...?only=title,state).
// "opened" gives status 4, "closed" 5 (exact, case-sensitive). Fails with the
// client's own error on a transport failure (unwrapped: the issue refresh
// tells an unreachable tracker by its kind), "query issue state error: <status
// text>" on a status other than 200, "QueryStateByIssueId JSON pares error:
// %w" when the reply cannot be decoded, "unkown state: <state>" for any other
// state.
platform::Result<IssueTitleState> QuerySimpleByIssueId(std::int64_t iid);

// The web address of a project-relative path: "" for ""; otherwise the base
// address (GitlabWebBaseUrl(), without user name and password) without its
// trailing "/"s, "/tulm/QV/", and `path` without its leading "/"s.
std::string gitlabProjectURL(std::string_view path);

// "opened" gives IssueStatusOpened (4), "closed" IssueStatusClosed (5); any
// other text the error "unknown issue state: <state>".
platform::Result<std::int64_t> issueStatusFromGitLabState(
    std::string_view state);

namespace detail {

// The reply of the upload call.
struct uploadedAttachment {
  std::string Markdown;  // "[name](/uploads/<hash>/name)"
  std::string Alt;
  std::string URL;  // the file's project-relative path

  static constexpr auto Fields() {
    using R = uploadedAttachment;
    using platform::MakeField;
    return std::make_tuple(MakeField("Markdown", "markdown", "", &R::Markdown),
                           MakeField("Alt", "alt", "", &R::Alt),
                           MakeField("URL", "url", "", &R::URL));
  }
};

// Uploads the file at `path` (POST .../uploads, a multipart form with the one
// part "file": file name the last element of `path`, type
// "application/octet-stream"), streaming it from disk. Fails with "open file
// <path> error: %w" when it cannot be opened, "copy file error: %w" when it
// cannot be read (before or during the transfer; also when it is not a regular
// file), "post request error: %w" on a transport failure, "upload file API
// error [<code>]: <body>" on a status other than 201, "parse response error:
// %w" unless the body is exactly one JSON value of the reply's form, and "no
// markdown file link error!" when its "markdown" is empty.
platform::Result<uploadedAttachment> uploadAttachment(const std::string& path);

// The multipart part header and the closing delimiter around the file's bytes
// for `boundary` and file name `name` (quotes and backslashes escaped with a
// backslash, line breaks percent-escaped).
std::string MultipartPrefix(std::string_view boundary, std::string_view name);
std::string MultipartSuffix(std::string_view boundary);

}  // namespace detail

}  // namespace service
