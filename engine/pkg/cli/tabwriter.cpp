/*
 * Lays buffered help text out in columns. Flush splits the buffer into lines and cells, Format
 * works out the column widths and WriteLines pads the cells. Format and WriteLines share widths_,
 * used as a stack whose depth is the column being laid out, so each push needs its pop.
 */
#include "engine/pkg/cli/tabwriter.h"

namespace engine::cli {

namespace {

// Display width: one column per UTF-8 code point.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

platform::core::Status TabWriter::Flush() {
  lines_.clear();
  widths_.clear();
  Line line;
  std::string cell;
  bool trailing_newline = false;
  for (char c : buffer_) {
    if (c == '\t') {
      line.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      line.push_back(std::move(cell));
      cell.clear();
      lines_.push_back(std::move(line));
      line.clear();
    } else {
      cell += c;
    }
  }
  trailing_newline = !buffer_.empty() && buffer_.back() == '\n';
  // An unfinished last line is stored too. WriteLines ends every line with a newline, so the
  // surplus one is taken off below.
  if (!trailing_newline || buffer_.empty()) {
    line.push_back(std::move(cell));
    lines_.push_back(std::move(line));
  }
  std::string out;
  Format(out, 0, lines_.size());
  if (!trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  buffer_.clear();
  out_ << out;
  out_.flush();
  if (!out_) return platform::core::Failf("unable to write help: output stream failed");
  return {};
}

// The recursive column layout: a block of consecutive lines having a cell in the current
// column gets one width, and the next column is laid out within that block.
void TabWriter::Format(std::string& out, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    WriteLines(out, line0, i);
    line0 = i;
    size_t width = min_width_;
    for (; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) break;
      // With a minimum of 4 and padding of 4, cells "a" and "bbb" give max(4, 5, 7) = 7, so 6 and
      // 4 spaces follow them.
      width = std::max(width, Width(lines_[i][column]) + padding_);
    }
    widths_.push_back(width);
    Format(out, line0, i);
    widths_.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  WriteLines(out, line0, line1);
}

void TabWriter::WriteLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j];
      if (j < widths_.size() && j + 1 < line.size()) {
        // The sizes are unsigned, so the min keeps the difference from wrapping round.
        out.append(widths_[j] - std::min(widths_[j], Width(line[j])), ' ');
      }
    }
    out += '\n';
  }
}

}  // namespace engine::cli
