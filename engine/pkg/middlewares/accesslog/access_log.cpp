/*
 * Wraps an HTTP handler and writes one access log entry for each request that passes the filters.
 * ServeHTTP collects fields in a LogData that inner handlers reach through the request context,
 * then either logs it directly or queues it for a single writer thread. Both ways end in
 * logTheRoundTrip, which derives the remaining fields, filters, formats and writes. One mutex,
 * queueMu_, guards the queue, the closed flag and the drop count, while mu_ guards the output, so
 * a slow write does not hold up requests that only need the queue. Close drains the queue before
 * it closes the output.
 */
#include "engine/pkg/middlewares/accesslog/access_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/capture.h"
#include "platform/core/hostport.h"
#include "platform/core/json_string.h"
#include "platform/http/secret_header.h"

namespace engine::middlewares::accesslog {

namespace http = platform::http;
namespace core = platform::core;

namespace {

// These are the two header modes that put something into the entry; with any other mode text
// redactHeaders leaves the header out.
constexpr std::string_view kKeep = "keep";
constexpr std::string_view kRedact = "redact";

// Shared by all handlers in the process, so the numbers run on across several access logs.
std::atomic<uint64_t> requestCounter{0};

// fetch_add returns the value before the addition, so the first request gets 1.
uint64_t nextRequestCount() { return requestCounter.fetch_add(1) + 1; }

// "host:port" split; text that does not split gives the whole text and "-".
std::pair<std::string, std::string> silentSplitHostPort(std::string_view value) {
  auto split = platform::core::SplitHostPort(value);
  if (!split) return {std::string(value), "-"};
  return std::move(*split);
}

// Owns the descriptor and has no lock of its own: Handler holds mu_ around its calls to Write,
// Close and Reopen.
class FileOutput final : public Output {
 public:
  FileOutput(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  core::Status Write(std::string_view data) override {
    // write may accept only part of the data, so the loop goes on with the rest, and a call
    // interrupted by a signal is repeated. If a later round fails, the part already written stays
    // in the file.
    while (!data.empty()) {
      auto n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Failf("write {}: {}", path_, std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return core::Ok();
  }
  core::Status Close() override {
    if (fd_ < 0) return core::Ok();
    int rc = ::close(fd_);
    // Cleared even if close failed, so neither a second Close nor the destructor closes a number
    // that may by then belong to another file.
    fd_ = -1;
    if (rc != 0) return core::Failf("close {}: {}", path_, std::strerror(errno));
    return core::Ok();
  }
  core::Status Reopen() override;

  static core::Result<int> Open(const std::string& path) {
    // O_APPEND puts each write at the current end of the file, even if something else appends to
    // it or truncates it. O_CLOEXEC keeps the descriptor out of programs started by this process.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (fd < 0) return core::Failf("error opening file {}: open {}: {}", path, path, std::strerror(errno));
    return fd;
  }

 private:
  std::string path_;
  int fd_;
};

core::Status FileOutput::Reopen() {
  // The new file is opened before the old one is closed, so a failure leaves the output writing
  // where it did. After the log was renamed, opening the path again creates a new file there.
  auto fd = Open(path_);
  if (!fd) return core::Failure(fd.error());
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  return core::Ok();
}

// Standard output; closing does nothing.
class noopCloser final : public Output {
 public:
  core::Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) return core::Failf("write /dev/stdout failed");
    // Flushed after each entry, so a line shows up at once instead of waiting in the stdio buffer.
    std::fflush(stdout);
    return core::Ok();
  }
  core::Status Close() override { return core::Ok(); }
  core::Status Reopen() override { return core::Ok(); }
};

core::Result<std::unique_ptr<Output>> openAccessLogFile(const std::string& filePath) {
  auto dir = std::filesystem::path(filePath).parent_path();
  // A bare file name such as "access.log" has no parent, and the file is created in the working
  // directory.
  if (!dir.empty()) {
    std::error_code ec;
    // Directories are made one by one so each gets mode 0755 (the umask applies, as for mkdir).
    std::filesystem::path cur;
    for (const auto& part : dir) {
      cur /= part;
      if (std::filesystem::exists(cur, ec)) continue;
      // Another process may create the directory between the check and this call, so EEXIST counts
      // as success.
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return core::Failf("failed to create log path {}: mkdir {}: {}", dir.string(), cur.string(),
                           std::strerror(errno));
      }
    }
  }
  auto fd = FileOutput::Open(filePath);
  if (!fd) return core::Failure(fd.error());
  return std::unique_ptr<Output>(std::make_unique<FileOutput>(filePath, *fd));
}

// The request path as the standard text form of a URL with only path, query and fragment.
std::string RequestPathOf(const http::URL& u) {
  http::URL only;
  only.path = u.path;
  only.raw_path = u.raw_path;
  only.raw_query = u.raw_query;
  only.force_query = u.force_query;
  only.fragment = u.fragment;
  return only.String();
}

std::string usernameIfPresent(const http::URL& u) {
  if (u.user.empty()) return "-";
  // The user part has the form "name:password", and only the text before the first colon is used.
  // For example "a%40b:x" gives "a@b", a name that cannot be unescaped is used as it stands, and
  // an empty name gives "-".
  auto name = u.user.substr(0, u.user.find(':'));
  auto unescaped = http::PathUnescape(name);
  std::string out = unescaped ? *unescaped : name;
  return out.empty() ? "-" : out;
}

// A Go-style RFC 3339 text: "2006-01-02T15:04:05.999999999Z07:00" (fraction trimmed) or to
// the second.
std::string RFC3339(std::chrono::system_clock::time_point t, bool local, bool fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. One nanosecond
  // before the epoch gives second 0 and fraction -1, which becomes second -1 and fraction
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A zero fraction is skipped, since trimming its zeros would leave a lone dot. Half a second is
  // first "500000000" and ends as ".5".
  if (fraction && frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.ends_with('0')) f.pop_back();
    out += "." + f;
  }
  // The offset is in seconds east of UTC: -12600 becomes "-03:30". A local zone with offset zero
  // is written as "Z" too.
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// "02/Jan/2006:15:04:05 -0700"
std::string CommonTime(const Timestamp& ts) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = std::chrono::system_clock::to_time_t(ts.time);
  std::tm tm{};
  if (ts.local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  // Unlike RFC3339 above, this form spells out a zero offset, so UTC gives "+0000", and 19800
  // seconds give "+0530".
  long off = ts.local ? tm.tm_gmtoff : 0;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
}

// The value of a field as `toLog` gives it: absent or empty text gives the default; texts are
// quoted when asked; numbers are printed in decimal without quotes.
std::string toLog(const Entry& entry, std::string_view field, std::string_view defaultValue, bool quoted) {
  // The default is returned exactly as passed, so a caller that wants a quoted dash has to include
  // the quotes in it.
  auto it = entry.find(field);
  if (it == entry.end()) return std::string(defaultValue);
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (v.empty()) return std::string(defaultValue);
          return quoted ? "\"" + v + "\"" : v;
        } else if constexpr (std::is_same_v<T, http::URL>) {
          auto text = v.String();
          if (text.empty()) return std::string(defaultValue);
          return quoted ? "\"" + text + "\"" : text;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // Durations appear as whole nanoseconds, here and in JSONValue.
          return fmt::format("{}", v.count());
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return RFC3339(v.time, v.local, true);
        } else {
          return fmt::format("{}", v);
        }
      },
      it->second);
}

// Access-log entries escape HTML characters, as JSON encoders do by default.
void JSONString(std::string& out, std::string_view s) { platform::core::AppendJSONString(out, s, true); }

// Appends to the text instead of returning a new one, so Format builds the whole object in a
// single string.
void JSONValue(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          JSONString(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += fmt::format("{}", v.count());
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          JSONString(out, RFC3339(v.time, v.local, true));
        } else if constexpr (std::is_same_v<T, http::URL>) {
          out += "{\"Scheme\":";
          JSONString(out, v.scheme);
          out += ",\"Opaque\":\"\",\"User\":";
          // Only the presence of user information is shown, as an empty object, so a name or
          // password from the URL does not get into the entry.
          out += v.user.empty() ? "null" : "{}";
          out += ",\"Host\":";
          JSONString(out, v.host);
          out += ",\"Path\":";
          JSONString(out, v.path);
          out += ",\"RawPath\":";
          JSONString(out, v.raw_path);
          out += ",\"ForceQuery\":";
          out += v.force_query ? "true" : "false";
          out += ",\"RawQuery\":";
          JSONString(out, v.raw_query);
          out += ",\"Fragment\":";
          JSONString(out, v.fragment);
          out += '}';
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("{}", v);
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace

// Works with whatever the field filter left over: each column falls back to a dash, and the
// duration to 0, so the number of columns stays the same.
core::Result<std::string> CommonLogFormatter::Format(const Entry& entry) const {
  std::string timestamp = "-";
  // The UTC start is preferred, and the local one is used only if the first was filtered out.
  if (auto it = entry.find(StartUTC); it != entry.end()) {
    if (const auto* ts = std::get_if<Timestamp>(&it->second)) timestamp = CommonTime(Timestamp{ts->time, false});
  } else if (auto it2 = entry.find(StartLocal); it2 != entry.end()) {
    if (const auto* ts = std::get_if<Timestamp>(&it2->second)) timestamp = CommonTime(Timestamp{ts->time, true});
  }
  int64_t elapsedMillis = 0;
  if (auto it = entry.find(Duration); it != entry.end()) {
    // Integer division cuts off the rest: 1999999 nanoseconds are logged as 1ms.
    if (const auto* d = std::get_if<std::chrono::nanoseconds>(&it->second)) elapsedMillis = d->count() / 1'000'000;
  }
  // Status and size are the origin's, not those sent to the client, so they show a dash if no
  // handler behind this one recorded them.
  return fmt::format("{} - {} [{}] \"{} {} {}\" {} {} {} {} {} {} {} {}ms\n", toLog(entry, ClientHost, "-", false),
                     toLog(entry, ClientUsername, "-", false), timestamp, toLog(entry, RequestMethod, "-", false),
                     toLog(entry, RequestPath, "-", false), toLog(entry, RequestProtocol, "-", false),
                     toLog(entry, OriginStatus, "-", true), toLog(entry, OriginContentSize, "-", true),
                     toLog(entry, RequestRefererHeader, "\"-\"", true),
                     toLog(entry, RequestUserAgentHeader, "\"-\"", true), toLog(entry, RequestCount, "-", true),
                     toLog(entry, RouterName, "\"-\"", true), toLog(entry, ServiceURL, "\"-\"", true), elapsedMillis);
}

core::Result<std::string> JSONFormatter::Format(const Entry& entry) const {
  // A copy is needed because the entry is const. The three fields set here replace any of the same
  // name.
  Entry all = entry;
  all.insert_or_assign("level", std::string("info"));
  all.insert_or_assign("msg", std::string());
  // This is the moment of formatting, to the second and in local time; the start of the request
  // has its own fields.
  all.insert_or_assign("time", std::string(RFC3339(std::chrono::system_clock::now(), true, false)));
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : all) {  // std::map keeps byte order of the names
    if (!first) out += ',';
    first = false;
    JSONString(out, key);
    out += ':';
    JSONValue(out, value);
  }
  out += "}\n";
  return out;
}

bool IsSensitiveHeader(std::string_view name) { return http::IsSecretHeader(name); }

// Only stores its parts. New does the rest, so a handler built directly has no status code ranges
// and no writer thread.
Handler::Handler(types::AccessLog config, std::unique_ptr<Output> file, std::unique_ptr<Formatter> formatter)
    : config_(std::move(config)), formatter_(std::move(formatter)), file_(std::move(file)) {}

// Fails only if the log file cannot be opened. An unknown format or bad status code ranges are
// reported in the log, and the handler is still created.
core::Result<std::shared_ptr<Handler>> Handler::New(types::AccessLog config) {
  std::unique_ptr<Output> file;
  if (!config.FilePath.empty()) {
    auto opened = openAccessLogFile(config.FilePath);
    if (!opened) return core::Failure(core::Error::Wrap("error opening access log file", opened.error()));
    file = std::move(*opened);
  } else {
    file = std::make_unique<noopCloser>();
  }

  std::unique_ptr<Formatter> formatter;
  if (config.Format == "json") {
    formatter = std::make_unique<JSONFormatter>();
  } else {
    if (config.Format != "common") {
      log::WithoutContext().Errorf("unsupported access log format: \"{}\", defaulting to common format instead.",
                                   config.Format);
    }
    formatter = std::make_unique<CommonLogFormatter>();
  }

  // redactHeaders looks names up as they stand in the header table, so configured names are
  // brought to the same form: "user-agent" becomes "User-Agent". If two spellings meet, the one
  // visited last wins.
  if (config.Fields && config.Fields->Headers && !config.Fields->Headers->Names.empty()) {
    auto canonical = types::Map<std::string>::Empty();
    for (const auto& [name, mode] : config.Fields->Headers->Names) canonical[http::CanonicalHeaderKey(name)] = mode;
    config.Fields->Headers->Names = std::move(canonical);
  }

  auto handler = std::make_shared<Handler>(std::move(config), std::move(file), std::move(formatter));
  if (handler->config_.Filters) {
    auto ranges = types::NewHTTPCodeRanges(handler->config_.Filters->StatusCodes);
    if (!ranges) {
      // The ranges stay unset, and keepAccessLog then treats the filter as if it had no status
      // codes.
      log::WithoutContext().Errorf("Failed to create new HTTP code ranges: {}", ranges.error().What());
    } else {
      handler->httpCodeRanges_ = std::move(*ranges);
    }
  }
  // The thread starts last because it reads the config and the ranges without a lock. It holds a
  // plain pointer: a shared one would keep the handler alive through its own thread, and the
  // destructor that stops the thread would not run.
  if (handler->config_.BufferingSize > 0) {
    handler->writer_ = std::thread([h = handler.get()] { h->writerLoop(); });
  }
  return handler;
}

core::Result<std::shared_ptr<Handler>> NewHandler(types::AccessLog config) { return Handler::New(std::move(config)); }

Handler::~Handler() {
  // After Close the thread is already joined and nothing is left to do here. Otherwise the flag is
  // set under the lock, so the writer cannot miss it between testing its condition and going to
  // sleep.
  if (writer_.joinable()) {
    {
      std::lock_guard lock(queueMu_);
      closed_ = true;
    }
    queueCv_.notify_all();
    writer_.join();
  }
}

// Fields known from the request are set before the inner handler runs, those of the response
// afterwards. If the inner handler throws, the exception passes through and no entry is written.
http::asio::awaitable<void> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) {
  auto now = std::chrono::system_clock::now();
  auto data = std::make_shared<LogData>();
  auto& core = data->Core;
  core.insert_or_assign(std::string(StartUTC), Timestamp{now, false});
  core.insert_or_assign(std::string(StartLocal), Timestamp{now, true});

  // Inner handlers get a copy of the request whose context leads to the same LogData, which is how
  // they add fields of their own.
  http::Request req = r.WithContext(WithLogData(r.Ctx(), data));
  std::shared_ptr<captureRequestReader> reader;
  // The body is wrapped to count the bytes that are really read, which may be fewer than the
  // announced length.
  if (r.body && r.content_length != 0) {
    reader = std::make_shared<captureRequestReader>(r.body);
    req.body = reader;
  }

  core.insert_or_assign(std::string(RequestCount), nextRequestCount());
  if (!r.host.empty()) {
    core.insert_or_assign(std::string(RequestAddr), r.host);
    auto [host, port] = silentSplitHostPort(r.host);
    core.insert_or_assign(std::string(RequestHost), host);
    core.insert_or_assign(std::string(RequestPort), port);
  }
  core.insert_or_assign(std::string(RequestMethod), r.method);
  core.insert_or_assign(std::string(RequestPath), RequestPathOf(r.url));
  core.insert_or_assign(std::string(RequestProtocol), r.proto);
  core.insert_or_assign(std::string(RequestScheme), std::string(r.tls ? "https" : "http"));
  core.insert_or_assign(std::string(ClientAddr), r.remote_addr);
  auto [clientHost, clientPort] = silentSplitHostPort(r.remote_addr);
  core.insert_or_assign(std::string(ClientHost), clientHost);
  core.insert_or_assign(std::string(ClientPort), clientPort);
  // The header value replaces the host as a whole, even if it lists several addresses, while
  // ClientAddr and ClientPort still describe the connection itself.
  if (auto xff = r.header.Get("X-Forwarded-For"); !xff.empty()) {
    core.insert_or_assign(std::string(ClientHost), std::string(xff));
  }

  auto crw = newCaptureResponseWriter(w);
  co_await next.ServeHTTP(*crw, req);

  // Checked only after the inner handlers ran, so a name they recorded takes precedence over the
  // one in the URL.
  if (!core.contains(ClientUsername)) core.insert_or_assign(std::string(ClientUsername), usernameIfPresent(req.url));
  // The header table as the inner handlers left it on the request they were given.
  data->Request.headers = req.header;
  data->DownstreamResponse.headers = crw->Header();
  data->DownstreamResponse.status = crw->Status();
  data->DownstreamResponse.size = crw->Size();
  if (reader) data->Request.size = reader->count();

  // Without a queue the entry is formatted and written right here, before the coroutine returns.
  if (config_.BufferingSize < 1) {
    logTheRoundTrip(*data);
    co_return;
  }
  // This runs on an event loop: waiting here for room in the queue would stall every
  // connection of the loop behind a slow output. A full queue drops the entry and counts it.
  {
    std::lock_guard lock(queueMu_);
    if (closed_) co_return;  // the handler is closed: the entry is dropped
    if (logHandlerChan_.size() >= static_cast<size_t>(config_.BufferingSize)) {
      ++dropped_;
      co_return;
    }
    // From here on the entry belongs to the writer thread, which changes it without a lock, so
    // this coroutine must not touch it again.
    logHandlerChan_.push_back(handlerParams{std::move(data)});
  }
  // One waiter is enough because there is a single writer, and notifying after the unlock lets it
  // take the mutex without a wait.
  queueCv_.notify_one();
}

// Counts since the handler was created and is not reset by the reports. Entries refused because
// the handler is closed are not included.
uint64_t Handler::DroppedEntries() const {
  std::lock_guard lock(queueMu_);
  return dropped_;
}

void Handler::writerLoop() {
  // Drops are reported at most once a second: a lasting slow output would otherwise add a
  // warning per entry written.
  uint64_t reported = 0;
  // Starting one second in the past lets the first drop be reported without delay.
  auto lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (;;) {
    handlerParams params;
    uint64_t dropped = 0;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return closed_ || !logHandlerChan_.empty(); });
      // The queue is tested instead of the flag, so entries still waiting at the time of closing
      // are written before the thread ends.
      if (logHandlerChan_.empty()) return;  // closed and drained
      params = std::move(logHandlerChan_.front());
      logHandlerChan_.pop_front();
      dropped = dropped_;
    }
    // Drops within the quiet second are not lost but carried over: with 5 reported and 12 counted,
    // the next warning says 7. The check runs only when an entry is taken from the queue.
    if (dropped != reported && std::chrono::steady_clock::now() - lastReport >= std::chrono::seconds(1)) {
      lastReport = std::chrono::steady_clock::now();
      log::WithoutContext().Warnf("Access log queue full: {} entries dropped since the last report",
                                  dropped - reported);
      reported = dropped;
    }
    // Runs without queueMu_, so requests can go on queueing while the output is slow.
    logTheRoundTrip(*params.logDataTable);
  }
}

core::Status Handler::Close() {
  {
    std::lock_guard lock(queueMu_);
    closed_ = true;
  }
  queueCv_.notify_all();
  // The join comes before mu_ is taken, because the writer needs mu_ for its last entries and
  // would otherwise deadlock with this call. It also comes before the file is closed, so those
  // entries still reach it.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  return file_->Close();
}

core::Status Handler::Rotate() {
  // The lock keeps the descriptor from being swapped in the middle of a line.
  std::lock_guard lock(mu_);
  return file_->Reopen();
}

// The filters are alternatives: one match is enough to keep an entry. With the range 500-599 and a
// minimum of 10ms, a 200 that took 12ms is kept and one that took 8ms is not.
bool Handler::keepAccessLog(int64_t statusCode, int64_t retryAttempts, std::chrono::nanoseconds duration) const {
  if (!config_.Filters) return true;
  const auto& f = *config_.Filters;
  bool noRanges = !httpCodeRanges_ || httpCodeRanges_->Ranges().empty();
  // A filter section in which nothing is set keeps every entry instead of dropping them all.
  if (noRanges && !f.RetryAttempts && f.MinDuration.Nanoseconds() == 0) return true;
  if (httpCodeRanges_ && httpCodeRanges_->Contains(static_cast<int>(statusCode))) return true;
  if (f.RetryAttempts && retryAttempts > 0) return true;
  // The comparison is strict, so a request that took exactly the minimum does not match.
  if (f.MinDuration.Nanoseconds() > 0 && duration > f.MinDuration.Std()) return true;
  return false;
}

void Handler::redactHeaders(const http::Header& headers, Entry& entry, std::string_view prefix) const {
  for (const auto& field : headers) {
    // The prefix keeps the three header tables apart, as in "request_User-Agent" and
    // "origin_User-Agent".
    const std::string key = std::string(prefix) + field.name;
    if (entry.contains(key)) continue;  // the first value of a name is the one logged
    std::string mode = config_.Fields ? config_.Fields->KeepHeader(field.name) : std::string(kKeep);
    if (mode == kKeep && IsSensitiveHeader(field.name)) {
      // Secrets are logged in clear only when their name is kept explicitly.
      bool explicitKeep = false;
      if (config_.Fields && config_.Fields->Headers) {
        // KeepHeader may answer "keep" from a general default, so the name itself is looked up
        // here. This relies on the names that New brought into canonical form.
        auto it = config_.Fields->Headers->Names.find(field.name);
        explicitKeep = it != config_.Fields->Headers->Names.end() && it->second == kKeep;
      }
      if (!explicitKeep) mode = std::string(kRedact);
    }
    if (mode == kKeep) {
      entry.insert_or_assign(key, std::string(headers.Get(field.name)));
    } else if (mode == kRedact) {
      entry.insert_or_assign(key, std::string("REDACTED"));
    }
  }
}

// Changes the LogData it is given, so it must run once per entry and with no one else using the
// data. ServeHTTP calls it directly or the writer thread does, not both.
void Handler::logTheRoundTrip(LogData& data) {
  auto& core = data.Core;
  int64_t retryAttempts = 0;
  if (auto it = core.find(RetryAttempts); it != core.end()) {
    if (const auto* v = std::get_if<int64_t>(&it->second)) retryAttempts = *v;
  }
  // Written back even if no handler recorded a retry, so the field is present with the value 0.
  core.insert_or_assign(std::string(RetryAttempts), retryAttempts);
  core.insert_or_assign(std::string(RequestContentSize), data.Request.size);
  core.insert_or_assign(std::string(DownstreamStatus), data.DownstreamResponse.status);

  std::chrono::nanoseconds totalDuration{0};
  if (auto it = core.find(StartUTC); it != core.end()) {
    if (const auto* ts = std::get_if<Timestamp>(&it->second)) {
      totalDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - ts->time);
    }
  }
  core.insert_or_assign(std::string(Duration), totalDuration);

  // Status, retries and duration are all the filter needs, so rejected requests skip the remaining
  // work.
  if (!keepAccessLog(data.DownstreamResponse.status, retryAttempts, totalDuration)) return;

  core.insert_or_assign(std::string(DownstreamContentSize), data.DownstreamResponse.size);
  if (auto it = core.find(OriginContentSize); it != core.end()) {
    if (const auto* origin = std::get_if<int64_t>(&it->second)) {
      // The ratio is left out when the sizes are equal, and when nothing was sent, which would
      // divide by zero. An origin size of 1000 sent as 250 gives 4.
      if (*origin != data.DownstreamResponse.size && data.DownstreamResponse.size != 0) {
        core.insert_or_assign(std::string(GzipRatio),
                              static_cast<double>(*origin) / static_cast<double>(data.DownstreamResponse.size));
      }
    }
  }
  // Time not spent at the origin: 12ms in total with 9ms at the origin leaves 3ms. Without an
  // origin duration the whole time counts.
  auto overhead = totalDuration;
  if (auto it = core.find(OriginDuration); it != core.end()) {
    if (const auto* d = std::get_if<std::chrono::nanoseconds>(&it->second)) overhead = totalDuration - *d;
  }
  core.insert_or_assign(std::string(Overhead), overhead);

  Entry fields;
  // Fields are selected only now and into a copy, so the calculations above can use values that
  // the config keeps out of the log.
  for (const auto& [name, value] : core) {
    if (!config_.Fields || config_.Fields->Keep(name)) fields.insert_or_assign(name, value);
  }
  redactHeaders(data.Request.headers, fields, "request_");
  redactHeaders(data.OriginResponse, fields, "origin_");
  redactHeaders(data.DownstreamResponse.headers, fields, "downstream_");

  auto line = formatter_->Format(fields);
  // Formatting is done before the lock is taken, so mu_ is held just for the write and lines from
  // several threads do not mix.
  std::lock_guard lock(mu_);
  core::Status status = line ? file_->Write(*line) : core::Failure(line.error());
  // A failed write is reported on standard error only; the request itself is not affected.
  if (!status) std::fprintf(stderr, "Failed to write to log, %s\n", status.error().What().c_str());
}

// Both lambdas hold the shared pointer, so the handler lives as long as any chain built with it,
// and all those chains share its output and queue.
Constructor WrapHandler(std::shared_ptr<Handler> handler) {
  return [handler](http::HandlerPtr next) -> core::Result<http::HandlerPtr> {
    return http::HandlerFunc([handler, next](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
      co_await handler->ServeHTTP(w, r, *next);
    });
  };
}

}  // namespace engine::middlewares::accesslog
