// The small DNS client of CNAME flattening: resolv.conf name servers, one CNAME query over UDP,
// and the first answer record of a reply (package-internal).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/core/result.h"

namespace engine::middlewares::requestdecorator::dns {

// The "nameserver" entries of a resolv.conf file, in file order.
platform::core::Result<std::vector<std::string>> ReadNameservers(const std::string& path);

// A CNAME (type 5, class IN) query with recursion desired for `name`, made fully qualified.
platform::core::Result<std::vector<uint8_t>> BuildCNAMEQuery(std::string_view name, uint16_t id);

// The first answer record of a reply to query `id`.
struct AnswerRecord {
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string target;  // for a CNAME: the target name with its trailing dot
};
platform::core::Result<std::optional<AnswerRecord>> ParseReply(const std::vector<uint8_t>& reply, uint16_t id);

// Sends `query` to `host`:`port` over UDP and waits at most `timeout` for the reply with the
// query's id.
asio::awaitable<platform::core::Result<std::vector<uint8_t>>> Exchange(std::string host, uint16_t port,
                                                                       std::vector<uint8_t> query,
                                                                       std::chrono::steady_clock::duration timeout);

}  // namespace engine::middlewares::requestdecorator::dns
