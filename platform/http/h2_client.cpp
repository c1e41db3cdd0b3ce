#include "platform/http/client_impl.h"

namespace platform::http::internal {

std::shared_ptr<H2ClientConn> StartH2ClientConn(ConnPtr, const ClientOptions&) { return nullptr; }

}  // namespace platform::http::internal
