// What the stores spoken to over HTTP (etcd's JSON gateway, Consul's KV API) share: their
// endpoints as base URLs, the order in which a call tries them, and the client settings.
//
//   auto endpoints = HTTPEndpoints::Parse("consul", {"10.0.0.1:8500", "https://b:8501"}, config);
//   for (std::size_t at : endpoints->Order()) {           // the last one that answered first
//     if (auto answer = call(endpoints->Base(at))) { endpoints->Answered(at); return answer; }
//   }
//
// Order and Answered may be called from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/kvstore/store.h"

namespace platform::kvstore {

class HTTPEndpoints {
 public:
  // Each endpoint as a base URL without a trailing slash: "host:port" gets "https://" when
  // the config has TLS settings, "http://" else; one with a scheme is kept. Fails, with
  // `store` in front of the message, when there is no endpoint or one is empty.
  static core::Result<HTTPEndpoints> Parse(std::string_view store, const std::vector<std::string>& endpoints,
                                           const Config& config);

  HTTPEndpoints(const HTTPEndpoints& other) : bases_(other.bases_), current_(other.current_.load()) {}

  std::size_t Size() const { return bases_.size(); }
  const std::string& Base(std::size_t at) const { return bases_[at]; }
  // Every endpoint's index, starting with the one that answered last and going round.
  std::vector<std::size_t> Order() const;
  // Endpoint `at` answered: the next calls start with it.
  void Answered(std::size_t at) { current_ = at; }

 private:
  explicit HTTPEndpoints(std::vector<std::string> bases) : bases_(std::move(bases)) {}

  std::vector<std::string> bases_;
  std::atomic<std::size_t> current_{0};
};

// The HTTP client settings of a store: HTTP/1.1 only, the connection time-out for the dial and
// the TLS handshake, and the config's TLS settings.
http::ClientOptions HTTPClientOptions(const Config& config);

}  // namespace platform::kvstore
