/*
 * Writes integers, byte strings and lists as big-endian bytes at the end of one buffer, and reads
 * them back by cutting pieces off the front of a view. Lengths and counts go through Int on both
 * sides. Every read passes through Take, whose failure is sticky, so a caller may read a whole
 * record and check Ok once at the end.
 */
#include "platform/kvstore/zookeeper/jute.h"

namespace platform::kvstore::zookeeper {

void JuteWriter::Int(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>((u >> shift) & 0xff);
}

void JuteWriter::Long(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>((u >> shift) & 0xff);
}

void JuteWriter::Buffer(std::string_view bytes) {
  Int(static_cast<std::int32_t>(bytes.size()));
  out_ += bytes;
}

void JuteWriter::Strings(const std::vector<std::string>& items) {
  Int(static_cast<std::int32_t>(items.size()));
  for (const auto& s : items) String(s);
}

std::string JuteWriter::Frame() const {
  JuteWriter framed;
  // The length leaves out its own four bytes.
  framed.Int(static_cast<std::int32_t>(out_.size()));
  framed.out_ += out_;
  return std::move(framed.out_);
}

std::string_view JuteReader::Take(std::size_t n) {
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    in_ = {};
    return {};
  }
  auto taken = in_.substr(0, n);
  in_.remove_prefix(n);
  return taken;
}

std::int32_t JuteReader::Int() {
  auto b = Take(4);
  if (b.empty()) return 0;
  std::uint32_t u = 0;
  // Without the cast a byte such as 0xff could be sign-extended and overwrite the higher bytes; 00
  // 00 01 02 gives 258.
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int32_t>(u);
}

std::int64_t JuteReader::Long() {
  auto b = Take(8);
  if (b.empty()) return 0;
  std::uint64_t u = 0;
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(u);
}

bool JuteReader::Bool() {
  auto b = Take(1);
  return !b.empty() && b[0] != 0;
}

std::string JuteReader::Buffer() {
  const std::int32_t len = Int();
  if (len <= 0) return {};
  return std::string(Take(static_cast<std::size_t>(len)));
}

std::vector<std::string> JuteReader::Strings() {
  const std::int32_t count = Int();
  std::vector<std::string> out;
  // Testing ok_ ends the loop at the first short read, however large the count claims to be.
  for (std::int32_t i = 0; i < count && ok_; ++i) out.push_back(String());
  return out;
}

}  // namespace platform::kvstore::zookeeper
