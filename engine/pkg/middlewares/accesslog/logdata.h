// The per-request access-log record: made by the access-log handler when a request enters,
// carried in the request context, filled by field handlers and middlewares, written out when
// the request is done.
//
//   if (auto data = accesslog::GetLogData(req)) {
//     data->Core[accesslog::ClientUsername] = std::string(user);
//   }
//
// A record belongs to one request: every write happens on the task serving it, so it takes no
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/context.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace engine::middlewares::accesslog {

// An instant and whether it is shown in the machine's local time zone (else UTC).
struct Timestamp {
  std::chrono::system_clock::time_point time;
  bool local = false;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The values a field can hold. Durations are nanosecond counts; integers of the table are
// int64_t (signed) or uint64_t ("RequestCount").
using FieldValue =
    std::variant<std::string, int64_t, uint64_t, double, std::chrono::nanoseconds, Timestamp, platform::http::URL>;

// The named fields of one request. Names are case-sensitive.
using CoreLogData = std::map<std::string, FieldValue, std::less<>>;

struct request {
  platform::http::Header headers;
  int64_t size = 0;  // request-body bytes the inner handlers read
};

struct downstreamResponse {
  platform::http::Header headers;
  int64_t status = 0;
  int64_t size = 0;
};

struct LogData {
  CoreLogData Core;
  accesslog::request Request;
  platform::http::Header OriginResponse;
  downstreamResponse DownstreamResponse;
};

// Field names.
inline constexpr std::string_view StartUTC = "StartUTC";
inline constexpr std::string_view StartLocal = "StartLocal";
inline constexpr std::string_view Duration = "Duration";
inline constexpr std::string_view RouterName = "RouterName";
inline constexpr std::string_view ServiceName = "ServiceName";
inline constexpr std::string_view ServiceURL = "ServiceURL";
inline constexpr std::string_view ServiceAddr = "ServiceAddr";
inline constexpr std::string_view ClientAddr = "ClientAddr";
inline constexpr std::string_view ClientHost = "ClientHost";
inline constexpr std::string_view ClientPort = "ClientPort";
inline constexpr std::string_view ClientUsername = "ClientUsername";
inline constexpr std::string_view RequestAddr = "RequestAddr";
inline constexpr std::string_view RequestHost = "RequestHost";
inline constexpr std::string_view RequestPort = "RequestPort";
inline constexpr std::string_view RequestMethod = "RequestMethod";
inline constexpr std::string_view RequestPath = "RequestPath";
inline constexpr std::string_view RequestProtocol = "RequestProtocol";
inline constexpr std::string_view RequestScheme = "RequestScheme";
inline constexpr std::string_view RequestContentSize = "RequestContentSize";
inline constexpr std::string_view RequestRefererHeader = "request_Referer";
inline constexpr std::string_view RequestUserAgentHeader = "request_User-Agent";
inline constexpr std::string_view OriginDuration = "OriginDuration";
inline constexpr std::string_view OriginContentSize = "OriginContentSize";
inline constexpr std::string_view OriginStatus = "OriginStatus";
inline constexpr std::string_view DownstreamStatus = "DownstreamStatus";
inline constexpr std::string_view DownstreamContentSize = "DownstreamContentSize";
inline constexpr std::string_view RequestCount = "RequestCount";
inline constexpr std::string_view GzipRatio = "GzipRatio";
inline constexpr std::string_view Overhead = "Overhead";
inline constexpr std::string_view RetryAttempts = "RetryAttempts";

// The context key text; the key's type (a ContextKey of this package) is part of its identity.
inline constexpr std::string_view DataTableKey = "LogDataTable";

// The record of the request, or null when its context holds none (or an empty value).
LogData* GetLogData(const platform::http::Request& req);
// A child context holding `data` under the key. Mirrored copies store null so that they write
// into no record.
platform::core::Context WithLogData(const platform::core::Context& ctx, std::shared_ptr<LogData> data);

}  // namespace engine::middlewares::accesslog
