/*
 * Implements the tracker calls. Each call builds a REST address from the configured base (ApiUrl),
 * encodes a JSON body where one is needed, sends one request through
 * detail::PerformTrackerRequest, checks the reply's status, and then decodes the body. The upload
 * does not load the file into memory. It opens the file, and the transfer reads prefix + file
 * bytes + suffix as it sends them, through a FileBody. The address helpers at the end drop user
 * name and password from addresses that are stored, answered or shown.
 */
#include "service/tracker/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/text.h"
#include "service/tracker/tracker_http.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace service {

namespace {

// The body of the create call; keys in this order, both lists always written
// ([] and ["bug"], never null).
struct CreateRequestInfo {
  std::vector<std::int64_t> AssigneeIds;
  std::string Description;
  std::string Title;
  std::vector<std::string> Labels;

  static constexpr auto Fields() {
    using R = CreateRequestInfo;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("AssigneeIds", "assignee_ids", "", &R::AssigneeIds),
        MakeField("Description", "description", "", &R::Description),
        MakeField("Title", "title", "", &R::Title),
        MakeField("Labels", "labels", "", &R::Labels));
  }
};

// The body of the description update.
struct UpdateRequestInfo {
  std::string Description;

  static constexpr auto Fields() {
    using R = UpdateRequestInfo;
    return std::make_tuple(
        platform::MakeField("Description", "description", "", &R::Description));
  }
};

// The body of a comment.
struct CommentBody {
  std::string Body;

  static constexpr auto Fields() {
    using R = CommentBody;
    return std::make_tuple(platform::MakeField("Body", "body", "", &R::Body));
  }
};

// The reply of the title-and-state read.
struct TitleStateReply {
  std::string State;
  std::string Title;

  static constexpr auto Fields() {
    using R = TitleStateReply;
    using platform::MakeField;
    return std::make_tuple(MakeField("State", "state", "", &R::State),
                           MakeField("Title", "title", "", &R::Title));
  }
};

constexpr std::string_view kJsonType = "Content-Type: application/json";

// A REST address: the base address without its trailing "/"s (so exactly one
// slash stands before "api"), the project's path and `rest`.
platform::Result<std::string> ApiUrl(const std::string& rest) {
  std::string base = GitlabBaseUrl();
  // With no base configured, this fails before any request is attempted.
  if (base.empty()) return detail::NoTrackerBaseUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v4/projects/" + std::string(kGitlabProjectId) + rest;
}

std::string IssuePath(std::int64_t iid) {
  return "/issues/" + std::to_string(iid);
}

// "<context><error text>", of the wrapped error's kind.
platform::Error Wrap(std::string_view context, const platform::Error& err) {
  // Keeps the wrapped error's code, so kUnavailable or kTimeout survives the added context and
  // callers can still tell an unreachable tracker by its kind.
  return platform::Error::WithCode(err.code(),
                                   std::string(context) + err.text());
}

// "<what>[<code>]: <body>", the error of a reply with another status.
platform::Error StatusError(std::string_view what,
                            const detail::TrackerReply& reply) {
  // For example, status 404 with body "x" and what "update issue error" give "update issue
  // error[404]: x". The body is escaped and cut by BodyForError.
  return platform::Error::Msg(std::string(what) + "[" +
                              std::to_string(reply.status) +
                              "]: " + detail::BodyForError(reply.body));
}

platform::Result<detail::TrackerReply> SendJson(const char* method,
                                                const std::string& url,
                                                std::string body) {
  // No file body is given, so exactly the bytes of `body` are sent, after a JSON Content-Type
  // header.
  return detail::PerformTrackerRequest(
      {method, url, {std::string(kJsonType)}, std::move(body), nullptr});
}

platform::Result<detail::TrackerReply> Get(const std::string& url) {
  // A GET carries no extra header and no body; the token header is added by PerformTrackerRequest.
  return detail::PerformTrackerRequest({"GET", url, {}, {}, nullptr});
}

// 30 random bytes in hex, like common multipart writers use.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // Each draw keeps only its low 8 bits and writes two hex digits, high nibble first, so the
  // boundary is 60 characters long.
  for (int k = 0; k < 30; ++k) {
    auto b = static_cast<unsigned>(rd()) & 0xFF;
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

platform::Result<std::int64_t> SubmitIssueOnGitlab(
    const std::string& title, const std::string& description) {
  auto url = ApiUrl("/issues");
  if (!url.ok()) return url.error();
  CreateRequestInfo info{
      {}, description, title, {std::string(kGitlabIssueLabel)}};
  auto reply = SendJson("POST", *url, type_def::EncodeJson(info));
  if (!reply.ok()) return reply.error();
  // The status is judged before body_error, so a non-201 reply is reported with whatever part of
  // its body arrived.
  if (reply->status != 201) {
    return platform::Error::Msg(
        "create issue API error: " + detail::StatusText(reply->status) + ", " +
        detail::BodyForError(reply->body));
  }
  // A 201 whose body was cut off returns the transfer error rather than decoding a partial issue.
  if (!reply->body_error.ok()) return reply->body_error;
  type_def::IssueInfo issue;
  // Only the first JSON value of the body is decoded here, unlike the upload reply, which must be
  // exactly one value.
  if (platform::Error err = type_def::DecodeFirstJson(reply->body, issue);
      !err.ok()) {
    return err;
  }
  // Every later call addresses the issue by this number: a reply without it
  // names no issue, whatever its status said.
  if (issue.IID <= 0) {
    return platform::Error::Msg(
        "create issue API error: " + detail::StatusText(reply->status) +
        ", no positive iid in the reply: " + detail::BodyForError(reply->body));
  }
  return issue.IID;
}

namespace detail {

// Quotes and backslashes are escaped, and CR/LF are percent-escaped, so the name cannot close the
// filename quote or end the header line. For example, a"b becomes a\"b. The form field name is
// always "file".
std::string MultipartPrefix(std::string_view boundary, std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\r') {
      escaped += "%0D";
    } else if (c == '\n') {
      escaped += "%0A";
    } else {
      escaped += c;
    }
  }
  std::string out = "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  out += escaped;
  out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  return out;
}

std::string MultipartSuffix(std::string_view boundary) {
  // The leading CRLF ends the file's bytes before the closing delimiter.
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

platform::Result<uploadedAttachment> uploadAttachment(const std::string& path) {
  auto url = ApiUrl("/uploads");
  if (!url.ok()) return Wrap("create post request error: ", url.error());

  // Non-blocking, so that a FIFO in the archive's place cannot hold the call
  // in open(); it is refused below as not a regular file.
  platform::UniqueFd fd(platform::OpenFd(
      path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    return Wrap("open file " + path + " error: ",
                platform::Error::FromErrno("open " + path, errno));
  }
  struct stat st {};
  // The size is taken from the same open descriptor and becomes the request's length. If the file
  // later yields fewer bytes, the read callback sets read_error with "unexpected EOF".
  if (::fstat(fd.get(), &st) != 0) {
    return Wrap("copy file error: ",
                platform::Error::FromErrno("stat " + path, errno));
  }
  // A device or a FIFO has no end to send; a folder has no bytes.
  if (!S_ISREG(st.st_mode)) {
    return platform::Error::Msg("copy file error: read " + path +
                                ": not a regular file");
  }

  // A fresh boundary is made for each upload.
  std::string boundary = RandomBoundary();
  // The descriptor is only lent to the body: `fd` owns it and stays open until this function
  // returns, which is after the transfer ends.
  FileBody body{MultipartPrefix(boundary, platform::BaseName(path)),
                fd.get(),
                static_cast<std::int64_t>(st.st_size),
                MultipartSuffix(boundary),
                {}};
  TrackerRequest request{
      "POST",
      *url,
      {"Content-Type: multipart/form-data; boundary=" + boundary},
      {},
      &body};
  auto reply = PerformTrackerRequest(request);
  // A read failure aborts the transfer, which also produces a transport error. Checking the read
  // error first makes the message name the file as the cause.
  if (!body.read_error.ok()) {
    return Wrap("copy file error: read " + path + ": ", body.read_error);
  }
  if (!reply.ok()) return Wrap("post request error: ", reply.error());
  // A body cut off after the status is judged by what arrived.
  if (reply->status != 201)
    return StatusError("upload file API error ", *reply);
  uploadedAttachment attachment;
  // DecodeJson, unlike DecodeFirstJson, fails unless the whole body is one JSON value.
  if (platform::Error err = type_def::DecodeJson(reply->body, attachment);
      !err.ok()) {
    return Wrap("parse response error: ", err);
  }
  // Callers use only the markdown link, so a reply without one counts as a failure.
  if (attachment.Markdown.empty()) {
    return platform::Error::Msg("no markdown file link error!");
  }
  return attachment;
}

}  // namespace detail

platform::Result<std::string> UploadAttachment(const std::string& path) {
  // Alt and URL are dropped.
  auto attachment = detail::uploadAttachment(path);
  if (!attachment.ok()) return attachment.error();
  return attachment->Markdown;
}

platform::Error UpdateIssueDescription(std::int64_t iid,
                                       const std::string& markdown) {
  // The current description must be read first, because the PUT replaces the whole field.
  auto issue = GetIssueInfo(iid);
  if (!issue.ok())
    return Wrap("query issue description error: ", issue.error());
  auto url = ApiUrl(IssuePath(iid));
  if (!url.ok()) return Wrap("create put request error: ", url.error());
  // For example, description "a" and markdown "[f](/u)" give "a\n\n[f](/u)". An empty description
  // still gets the two line breaks.
  UpdateRequestInfo info{issue->Description + "\n\n" + markdown};
  auto reply = SendJson("PUT", *url, type_def::EncodeJson(info));
  if (!reply.ok()) return Wrap("put request error: ", reply.error());
  if (reply->status != 200) return StatusError("update issue error", *reply);
  return {};
}

platform::Error CreateIssueComment(std::int64_t iid,
                                   const std::string& comment) {
  // For example, iid 7 gives ".../issues/7/notes".
  auto url = ApiUrl(IssuePath(iid) + "/notes");
  if (!url.ok()) {
    return Wrap("create issue comment request error: ", url.error());
  }
  auto reply =
      SendJson("POST", *url, type_def::EncodeJson(CommentBody{comment}));
  if (!reply.ok()) return Wrap("post issue comment error: ", reply.error());
  if (reply->status != 201) {
    return StatusError("create issue comment API error ", *reply);
  }
  return {};
}

platform::Result<type_def::IssueInfo> GetIssueInfo(std::int64_t iid) {
  auto url = ApiUrl(IssuePath(iid));
  if (!url.ok()) return url.error();
  auto reply = Get(*url);
  if (!reply.ok()) return reply.error();
  // As in the create call, the status is checked before a cut-off body counts.
  if (reply->status != 200) {
    return platform::Error::Msg("query issue description error: " +
                                detail::StatusText(reply->status));
  }
  if (!reply->body_error.ok()) return reply->body_error;
  type_def::IssueInfo issue;
  if (platform::Error err = type_def::DecodeFirstJson(reply->body, issue);
      !err.ok()) {
    return err;
  }
  return issue;
}

platform::Result<IssueTitleState> QuerySimpleByIssueId(std::int64_t iid) {
  // The comma of the query goes out as it is.
  auto url = ApiUrl(IssuePath(iid) + "?only=title,state");
  if (!url.ok()) return url.error();
  auto reply = Get(*url);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    return platform::Error::Msg("query issue state error: " +
                                detail::StatusText(reply->status));
  }
  // A body cut short after a 200 reply is reported as a decoding failure.
  if (!reply->body_error.ok()) {
    return Wrap("QueryStateByIssueId JSON pares error: ", reply->body_error);
  }
  TitleStateReply state;
  if (platform::Error err = type_def::DecodeFirstJson(reply->body, state);
      !err.ok()) {
    return Wrap("QueryStateByIssueId JSON pares error: ", err);
  }
  // The comparison is exact: "Opened" or "opened " falls through to the unknown-state error.
  if (state.State == "opened") {
    return IssueTitleState{type_def::IssueStatusOpened, state.Title};
  }
  if (state.State == "closed") {
    return IssueTitleState{type_def::IssueStatusClosed, state.Title};
  }
  return platform::Error::Msg("unkown state: " +
                              platform::EscapeControlChars(state.State));
}

std::string GitlabWebBaseUrl() { return WithoutUserInfo(GitlabBaseUrl()); }

std::string WithoutUserInfo(std::string_view url) {
  // A scheme is a letter, then letters, digits, "+", "-" or "."; a "://"
  // further on (in a query, say) does not begin an authority. Without one the
  // text begins with the authority, as the HTTP client reads it (it guesses
  // the scheme), so "user:pw@host/" still carries credentials to drop.
  auto letter = [](char c) {
    return platform::AsciiLower(c) >= 'a' && platform::AsciiLower(c) <= 'z';
  };
  auto is_scheme = [&](std::string_view scheme) {
    if (scheme.empty() || !letter(scheme.front())) return false;
    return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
      return letter(c) || platform::IsDigit(c) || c == '+' || c == '-' ||
             c == '.';
    });
  };
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end != std::string_view::npos &&
                                        is_scheme(url.substr(0, scheme_end))
                                    ? scheme_end + 3
                                    : 0;
  std::string_view rest = url.substr(authority);
  // Only the text before the first "/", "?" or "#" is searched, so an "@" in a path or query is
  // kept: "h/x@y" comes back unchanged. In "u:p@h/x" the last "@" is at 3, which gives "h/x".
  std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) +
         std::string(rest.substr(at + 1));
}

std::string gitlabProjectURL(std::string_view path) {
  if (path.empty()) return {};
  std::string base = GitlabWebBaseUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base + "/" + std::string(kGitlabProjectPath) + "/" + std::string(path);
}

// Maps states the same way as QuerySimpleByIssueId, but with its own error wording and without
// reading the tracker.
platform::Result<std::int64_t> issueStatusFromGitLabState(
    std::string_view state) {
  if (state == "closed") return type_def::IssueStatusClosed;
  if (state == "opened") return type_def::IssueStatusOpened;
  return platform::Error::Msg("unknown issue state: " +
                              platform::EscapeControlChars(state));
}

}  // namespace service
