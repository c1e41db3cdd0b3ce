// PipeWriter: the write end of a pipe whose reader turns each line into a log entry; for
// outside libraries that can only write text. Closing it (or dropping the last reference) lets
// the reader deliver a last unterminated line and finish.
//
//   auto w = log::CustomWriterLevel(5, 1 << 20);
//   w->Write("connected\n");
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/result.h"

namespace engine::log {

class PipeWriter {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  // Starts the reading task; `on_line` gets every line, `max_line` bounds a line and its end.
  static platform::core::Result<std::shared_ptr<PipeWriter>> Open(LineFn on_line, std::size_t max_line);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Blocks until the reader has taken the bytes; fails once the reader has stopped.
  platform::core::Status Write(std::string_view data);
  void Close();
  int fd() const { return fd_; }

 private:
  struct Private {};

 public:
  PipeWriter(Private, int fd) : fd_(fd) {}

 private:
  int fd_;
};

}  // namespace engine::log
