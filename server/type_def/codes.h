#pragma once
// The reply codes (CommonRes.Code). The issue flows return the same values as
// their result, which the attach-to-issue route passes on as its reply.

#include <cstdint>

namespace type_def {

inline constexpr std::int16_t CodeSuccess = 1;
inline constexpr std::int16_t CodeInvalidInput = -1;
inline constexpr std::int16_t CodeNotFound = 3001;
inline constexpr std::int16_t CodeUserReportInProgress = 3002;
inline constexpr std::int16_t CodeDuplicateEvent = 3003;
inline constexpr std::int16_t CodeIssueCreateFailed = 4001;
inline constexpr std::int16_t CodeAttachmentUploadFailed = 4002;
inline constexpr std::int16_t CodeIssueUpdateFailed = 4003;
inline constexpr std::int16_t CodeReportNotReady = 4004;
inline constexpr std::int16_t CodeIssueBusy = 4005;
inline constexpr std::int16_t CodeTargetIssueQueryFailed = 4006;
inline constexpr std::int16_t CodeIssueCommentFailed = 4007;

}  // namespace type_def
