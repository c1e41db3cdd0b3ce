// A connected UDP sender for metric and span exporters: resolves "host:port" once and sends
// datagrams; failures are returned, never thrown.
//
//   auto s = udp::Sender::Dial("127.0.0.1:8125");
//   if (s) s->Send("drovane.x:1|c");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::udp {

class Sender {
 public:
  static core::Result<Sender> Dial(std::string_view address);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  core::Status Send(std::string_view datagram) const;

 private:
  explicit Sender(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Packs lines, each ending with a line feed, into datagrams of at most `max_size` bytes (a
// longer line travels alone).
std::vector<std::string> PackLines(const std::vector<std::string>& lines, size_t max_size);

}  // namespace platform::udp
