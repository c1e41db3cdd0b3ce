#include "platform/http/server_impl.h"

namespace platform::http::internal {

asio::awaitable<void> ServeH2(std::shared_ptr<ServerState>, std::shared_ptr<ConnControl>, ConnPtr conn,
                              std::string, Request*, std::string) {
  conn->Close();
  co_return;
}

}  // namespace platform::http::internal
