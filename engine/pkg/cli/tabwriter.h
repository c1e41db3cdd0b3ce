// TabWriter: a column aligner for help pages. Text is buffered until Flush; cells are the texts
// ending in a tab character. In each run of consecutive lines that have a cell in a column, the
// column is padded with spaces to its widest cell plus the padding, at least `min_width` wide.
// The text after a line's last tab is not a cell, so a line without a tab ends every run.
//
//   TabWriter tw(out, 4, 4);
//   tw.Write("a\tdescription\n");
//   tw.Flush();
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::cli {

class TabWriter {
 public:
  TabWriter(std::ostream& out, size_t min_width, size_t padding)
      : out_(out), min_width_(min_width), padding_(padding) {}

  void Write(std::string_view text) { buffer_ += text; }

  // Aligns and writes everything buffered; fails when the stream does.
  platform::core::Status Flush();

 private:
  using Line = std::vector<std::string>;

  void Format(std::string& out, size_t line0, size_t line1);
  void WriteLines(std::string& out, size_t line0, size_t line1);

  std::ostream& out_;
  size_t min_width_;
  size_t padding_;
  std::string buffer_;
  std::vector<Line> lines_;
  std::vector<size_t> widths_;
};

}  // namespace engine::cli
