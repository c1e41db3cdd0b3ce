/*
 * Holds the recording writer and handler, the coroutine runners and the log capture that
 * middleware tests use. A test passes a Recorder and a request to a handler, runs the resulting
 * coroutine with RunSync or Loop, and then reads the recorded fields. RunSync drains a private
 * io_context, whereas Loop keeps one across runs and stops once its operation ends.
 */
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::testutil {

http::Header& Recorder::Header() { return header; }

void Recorder::WriteHeader(int status_code) {
  if (wrote_header) return;
  wrote_header = true;
  code = status_code;
  // Copied at this moment, so later changes to header do not show in sent_header.
  sent_header = header;
}

asio::awaitable<http::IoResult> Recorder::Write(std::string_view data) {
  // Comes before the failure check, so a failing first write still sets code to 200.
  if (!wrote_header) WriteHeader(200);
  if (fail_writes) co_return http::IoResult{asio::error::broken_pipe, 0};
  body.append(data);
  co_return http::IoResult{{}, data.size()};
}

asio::awaitable<http::ErrorCode> Recorder::Flush() {
  ++flushes;
  co_return http::ErrorCode{};
}

platform::core::Result<http::ConnPtr> Recorder::Hijack() {
  return platform::core::Failf("recorder cannot be hijacked");
}

asio::awaitable<void> RecordingHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  ++calls;
  last = r.Clone();
  // A bare pointer, valid only as long as the caller's w, unlike the cloned request.
  writer = &w;
  if (answer) co_await w.Write("next");
}

void RunSync(asio::awaitable<void> op) {
  asio::io_context io;
  std::promise<void> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value();
    }
  });
  io.run();
  result.get_future().get();
}

void Loop::Run(asio::awaitable<void> op) {
  std::promise<void> result;
  bool done = false;
  asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value();
    }
  });
  RunUntil(done);
  result.get_future().get();
}

Loop::~Loop() {
  io_.restart();
  io_.poll();
}

void Loop::RunUntil(const bool& done) {
  // A context that ran out of work stays stopped, and without this run_one would return 0 at once.
  io_.restart();
  while (!done && io_.run_one() > 0) {
  }
}

// saved_ is set before the body swaps the logger, so the destructor can put the earlier one back;
// nested captures must therefore end in reverse order.
LogCapture::LogCapture() : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
  log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
}

LogCapture::~LogCapture() { log::SetLogger(saved_); }

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

std::vector<std::string> LogCapture::Matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& l : sink_->Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string LogCapture::All() const {
  std::string out;
  for (auto& l : sink_->Lines()) out += l;
  return out;
}

}  // namespace engine::middlewares::testutil
