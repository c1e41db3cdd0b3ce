// The binary record encoding of the ZooKeeper protocol (jute): big-endian integers, a boolean
// as one byte, buffers and strings as a 32-bit length (-1: none) and their bytes, vectors as a
// 32-bit count and their items.
//
//   JuteWriter w;
//   w.String("/drovane");
//   w.Bool(false);                      // a GetData request
//   JuteReader r(reply);
//   std::string data = r.Buffer();
//   if (!r.Ok()) ...;                   // the reply was cut short
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::kvstore::zookeeper {

class JuteWriter {
 public:
  void Int(std::int32_t v);
  void Long(std::int64_t v);
  void Bool(bool v) { out_ += v ? '\1' : '\0'; }
  void Buffer(std::string_view bytes);
  void String(std::string_view text) { Buffer(text); }
  void Strings(const std::vector<std::string>& items);
  // Bytes already encoded (a request's body after its header).
  void Raw(std::string_view bytes) { out_ += bytes; }
  const std::string& Bytes() const noexcept { return out_; }
  // The record as one frame of the stream: its length, then its bytes.
  std::string Frame() const;

 private:
  std::string out_;
};

// Reads a record; a read past its end yields zero values and makes Ok false.
class JuteReader {
 public:
  explicit JuteReader(std::string_view bytes) : in_(bytes) {}
  std::int32_t Int();
  std::int64_t Long();
  bool Bool();
  std::string Buffer();
  std::string String() { return Buffer(); }
  std::vector<std::string> Strings();
  bool Ok() const noexcept { return ok_; }
  bool AtEnd() const noexcept { return in_.empty(); }

 private:
  std::string_view Take(std::size_t n);

  std::string_view in_;
  bool ok_ = true;
};

}  // namespace platform::kvstore::zookeeper
