// Client: one ZooKeeper session over a ServerConn (plain TCP or TLS alike), speaking the
// protocol's framed records: the connect handshake (session id, time-out, password), digest
// authentication, requests answered in order by xid, watch events, and pings at a third of the
// session time-out. A thread of its own keeps the session: it connects to the endpoints in
// turn, resumes the session on a new connection after a break, and starts a new session when
// the server has expired the old one.
//
//   Client zk({.endpoints = *endpoints, .onNode = [](const NodeEvent& e) { ... }});
//   zk.WaitConnected(ctx, 3s);
//   auto data = zk.GetData("/drovane/http/routers/r/rule", /*watch=*/true);
//   if (!data && IsCode(data.error(), Code::kNoNode)) ...;
//
// Calls may come from any thread and block until answered or the connection breaks. The
// callbacks run on the session's thread, one at a time: they must not call the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kvstore/server_conn.h"
#include "platform/kvstore/zookeeper/jute.h"

namespace platform::kvstore::zookeeper {

// The result codes of the protocol, carried as the Code of an Error.
enum class Code : int {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,  // the connection broke (or there was none) before the answer came
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kInvalidState = -9,
  kApiError = -100,
  kNoNode = -101,  // the node does not exist
  kNoAuth = -102,  // the session's identities may not do this to the node
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,  // the server refused the credentials
  kClosing = -116,
  kNothing = -117,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kEphemeralOnLocalSession = -120,
  kNoWatcher = -121,
  kReconfigDisabled = -123,
  kSessionClosedRequireSASL = -124,
  kQuotaExceeded = -125,
  kThrottled = -127,
};

// The code's meaning ("no node", "connection loss"), "unknown error <n>" for other numbers.
std::string CodeText(int code);
bool IsCode(const core::Error& e, Code code);

enum class State {
  kConnecting,  // no connection yet, or a broken one being replaced; the session may live on
  kConnected,   // requests are answered
  kExpired,     // the server ended the session; a new one is being made
  kAuthFailed,  // the server refused the credentials: the client stops
  kClosed,      // the client is being destroyed
};

// A watch that fired (a session's watches fire once each).
struct NodeEvent {
  enum Type : int { kCreated = 1, kDeleted = 2, kDataChanged = 3, kChildrenChanged = 4 };
  int type = 0;
  std::string path;
};

struct Stat {
  std::int64_t czxid = 0, mzxid = 0, ctime = 0, mtime = 0;
  std::int32_t version = 0, cversion = 0, aversion = 0;
  std::int64_t ephemeralOwner = 0;
  std::int32_t dataLength = 0, numChildren = 0;
  std::int64_t pzxid = 0;
};

// Who may do what to a node made by Create.
enum class ACL {
  kOpen,     // anyone, anything ("world:anyone", all permissions)
  kCreator,  // the identities the session authenticated with, anything ("auth", all permissions)
};

struct ClientOptions {
  std::vector<Endpoint> endpoints;
  // Asked of the server, which bounds it by its minimum and maximum session time-outs.
  std::chrono::milliseconds sessionTimeout{10000};
  // Bounds each dial, TLS handshake included, and the connect handshake after it.
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(3)};
  http::ClientTLSContextPtr tls{};
  // "user:password" for digest authentication; empty: none.
  std::string digest{};
  std::function<void(State)> onState{};
  std::function<void(const NodeEvent&)> onNode{};
};

class Client {
 public:
  using Clock = ServerConn::Clock;

  explicit Client(ClientOptions options);
  // Closes the session (the server drops it at once) and joins the session's thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Waits until the session is connected, has failed authentication, or `timeout` or `ctx` ends
  // first; returns the state then.
  State WaitConnected(const core::Context& ctx, std::chrono::nanoseconds timeout);
  State CurrentState();
  // Why the last connection attempt or connection failed ("tls handshake with 127.0.0.1:2281:
  // certificate verify failed: ..."); none while connected.
  std::optional<core::Error> LastFailure();

  // Each of these sends one request and waits for its answer; a failure's Code says why.
  // `watch` leaves a watch on the node (or on its creation, for Exists of a missing node)
  // whose firing reaches onNode.
  core::Result<Stat> Exists(const std::string& path, bool watch);
  core::Result<std::string> GetData(const std::string& path, bool watch, Stat* stat = nullptr);
  core::Result<std::vector<std::string>> GetChildren(const std::string& path, bool watch);
  core::Result<std::string> Create(const std::string& path, std::string_view data, ACL acl);
  core::Status SetData(const std::string& path, std::string_view data, std::int32_t version = -1);
  core::Status Delete(const std::string& path, std::int32_t version = -1);

 private:
  struct Answer {
    int code = 0;
    std::string body;
  };
  struct Pending {
    std::int32_t xid = 0;
    std::promise<Answer> answer;
  };

  // Sends a request; its answer comes through the future (a broken connection answers
  // kConnectionLoss).
  core::Result<std::future<Answer>> Start(std::int32_t op, std::string_view request);
  // Sends a request and waits for its answer's body.
  core::Result<std::string> Call(std::int32_t op, const JuteWriter& request);
  // The session's thread: connections one after another until the client closes.
  void Run();
  // Dials `endpoint` and opens or resumes the session on it.
  core::Result<std::shared_ptr<ServerConn>> Open(const Endpoint& endpoint);
  // Reads and dispatches the frames of a connection until it breaks; then fails what is pending.
  void Serve(const std::shared_ptr<ServerConn>& conn);
  // False when the frame ends the connection (an answer out of order, refused credentials).
  bool Dispatch(std::string_view frame);
  void SetState(State s);
  void Fail(core::Error why);
  bool Closing();

  const ClientOptions options_;

  std::mutex mu_;
  std::condition_variable stateChanged_;
  State state_ = State::kConnecting;
  bool closing_ = false;
  std::shared_ptr<ServerConn> conn_;  // the connection while connected
  std::int32_t nextXid_ = 1;
  std::deque<Pending> pending_;  // sent and not answered, in the order sent
  std::optional<core::Error> lastFailure_;
  // The session, kept across connections (touched by the session's thread only).
  std::int64_t sessionId_ = 0;
  std::string password_;
  std::int64_t lastZxid_ = 0;
  std::chrono::milliseconds negotiated_{0};

  std::mutex sendMu_;                    // one frame at a time, in xid order
  std::atomic<Clock::rep> lastSend_{0};  // when a frame last went out (Clock's count)
  std::thread thread_;
};

}  // namespace platform::kvstore::zookeeper
