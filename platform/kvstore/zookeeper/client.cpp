/*
 * Keeps a ZooKeeper session alive on a background thread while callers on other threads send
 * requests through it. Run picks an endpoint, Open performs the handshake and Serve reads frames
 * until the connection breaks, after which Run moves to the next endpoint with the session id and
 * password kept. Start queues a promise in pending_ and writes the frame; Dispatch matches replies
 * to the head of that queue and wakes the caller. mu_ guards state, connection and queue, sendMu_
 * guards the order of writes, and where both are held sendMu_ comes first.
 */
#include "platform/kvstore/zookeeper/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/kvstore/zookeeper/jute.h"

namespace platform::kvstore::zookeeper {

using core::Error;
using core::Failf;
using core::Failure;
using core::Ok;
using core::Result;
using core::Status;

using Clock = Client::Clock;

namespace {

// Operation codes of the requests.
enum Op : std::int32_t {
  kCreate = 1,
  kDelete = 2,
  kExists = 3,
  kGetData = 4,
  kSetData = 5,
  kGetChildren = 8,
  kPing = 11,
  kCloseSession = -11,
  kAuth = 100,
};

// The xids the protocol reserves; requests count up from 1.
constexpr std::int32_t kWatchEventXid = -1;
constexpr std::int32_t kPingXid = -2;
constexpr std::int32_t kAuthXid = -4;

// A reply header: xid, zxid, error.
constexpr std::size_t kReplyHeader = 16;
// The largest frame taken from a server (its own limit, jute.maxbuffer, is 1 MiB by default).
constexpr std::size_t kMaxFrame = 64u << 20;
// The password of a session not made yet: a new session is asked for with this.
const std::string kNoPassword(16, '\0');
// Between two rounds over every endpoint, none of which took the connection: doubled after
// each round up to the longest, and started again once a connection was made.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kLongestRetryPause = std::chrono::milliseconds(1000);
// The wait for the server to end a session as the client goes.
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr std::int32_t kAllPermissions = 31;

Error CodeError(int code) { return Error(CodeText(code)).WithCode(code); }

// Frames of the stream, from the bytes read so far.
class FrameBuffer {
 public:
  void Append(std::string_view bytes) { in_ += bytes; }
  // The next whole frame, none while it is incomplete; an error for a length out of bounds.
  Result<std::optional<std::string>> Next() {
    // The length prefix itself may arrive split; with 10 bytes read and a length of 16, nothing is
    // taken until 20 are there.
    if (in_.size() < 4) return std::optional<std::string>();
    JuteReader r(std::string_view(in_).substr(0, 4));
    const std::int32_t len = r.Int();
    // The sign is tested first because a negative length cast to size_t would turn into a huge
    // one. The bytes stay in the buffer on this error, so the stream cannot be resumed and the
    // connection has to go.
    if (len < 0 || static_cast<std::size_t>(len) > kMaxFrame) return Failf("invalid frame length {}", len);
    if (in_.size() < 4 + static_cast<std::size_t>(len)) return std::optional<std::string>();
    std::string frame = in_.substr(4, static_cast<std::size_t>(len));
    in_.erase(0, 4 + static_cast<std::size_t>(len));
    return std::optional<std::string>(std::move(frame));
  }

 private:
  std::string in_;
};

// Reads the next frame before `deadline`; none when it passed first.
Result<std::optional<std::string>> ReadFrame(ServerConn& conn, FrameBuffer& frames, Clock::time_point deadline) {
  for (;;) {
    auto frame = frames.Next();
    if (!frame || *frame) return frame;
    char buf[16384];
    auto n = conn.ReadSome(buf, deadline);
    if (!n) return Failure(n.error());
    if (*n == 0) return std::optional<std::string>();
    frames.Append(std::string_view(buf, *n));
  }
}

Stat ReadStat(JuteReader& r) {
  Stat s;
  s.czxid = r.Long();
  s.mzxid = r.Long();
  s.ctime = r.Long();
  s.mtime = r.Long();
  s.version = r.Int();
  s.cversion = r.Int();
  s.aversion = r.Int();
  s.ephemeralOwner = r.Long();
  s.dataLength = r.Int();
  s.numChildren = r.Int();
  s.pzxid = r.Long();
  return s;
}

JuteWriter PathRequest(const std::string& path) {
  JuteWriter w;
  w.String(path);
  return w;
}

}  // namespace

std::string CodeText(int code) {
  switch (static_cast<Code>(code)) {
    case Code::kOk:
      return "ok";
    case Code::kSystemError:
      return "system error";
    case Code::kRuntimeInconsistency:
      return "run time inconsistency";
    case Code::kDataInconsistency:
      return "data inconsistency";
    case Code::kConnectionLoss:
      return "connection loss";
    case Code::kMarshallingError:
      return "marshalling error";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kOperationTimeout:
      return "operation timeout";
    case Code::kBadArguments:
      return "bad arguments";
    case Code::kInvalidState:
      return "invalid zhandle state";
    case Code::kApiError:
      return "api error";
    case Code::kNoNode:
      return "no node";
    case Code::kNoAuth:
      return "not authenticated";
    case Code::kBadVersion:
      return "bad version";
    case Code::kNoChildrenForEphemerals:
      return "no children for ephemerals";
    case Code::kNodeExists:
      return "node exists";
    case Code::kNotEmpty:
      return "not empty";
    case Code::kSessionExpired:
      return "session expired";
    case Code::kInvalidCallback:
      return "invalid callback";
    case Code::kInvalidACL:
      return "invalid acl";
    case Code::kAuthFailed:
      return "authentication failed";
    case Code::kClosing:
      return "zookeeper is closing";
    case Code::kNothing:
      return "(not error) no server responses to process";
    case Code::kSessionMoved:
      return "session moved to another server, so operation is ignored";
    case Code::kNotReadOnly:
      return "state-changing request is passed to read-only server";
    case Code::kEphemeralOnLocalSession:
      return "attempt to create ephemeral node on a local session";
    case Code::kNoWatcher:
      return "the watcher couldn't be found";
    case Code::kReconfigDisabled:
      return "attempts to perform a reconfiguration operation when reconfiguration feature is disable";
    case Code::kSessionClosedRequireSASL:
      return "session closed because client failed to authenticate";
    case Code::kQuotaExceeded:
      return "quota has exceeded";
    case Code::kThrottled:
      return "request has been throttled";
  }
  return fmt::format("unknown error {}", code);
}

bool IsCode(const Error& e, Code code) { return e.Code() == static_cast<int>(code); }

Client::Client(ClientOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { Run(); });
}

Client::~Client() {
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // the session's thread makes no new connection from here on
    connected = state_ == State::kConnected;
    stateChanged_.notify_all();
  }
  if (connected) {
    // The server drops the session and its watches now, instead of at its time-out.
    if (auto answer = Start(kCloseSession, ""); answer) answer->wait_for(kCloseWait);
  }
  std::shared_ptr<ServerConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // Wakes the session's thread out of a blocking read, in Serve or still in the handshake; without
  // it the join could wait until a deadline passes. The local copy keeps the connection alive if
  // that thread resets conn_ meanwhile.
  if (conn) conn->Shutdown();
  thread_.join();
}

State Client::CurrentState() {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<Error> Client::LastFailure() {
  std::lock_guard lock(mu_);
  return lastFailure_;
}

State Client::WaitConnected(const core::Context& ctx, std::chrono::nanoseconds timeout) {
  // Registered before mu_ is taken, because the callback locks it too. Locking there keeps a
  // cancellation from falling between the test below and the wait, where its wake-up would be
  // lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    stateChanged_.notify_all();
  });
  std::unique_lock lock(mu_);
  stateChanged_.wait_for(lock, timeout, [&] {
    // kAuthFailed ends the wait early, as Run gives up then. The other ends may leave kConnecting
    // as the result, so a caller has to compare it with kConnected.
    return state_ == State::kConnected || state_ == State::kAuthFailed || closing_ || ctx.Done();
  });
  return state_;
}

Result<std::future<Client::Answer>> Client::Start(std::int32_t op, std::string_view request) {
  // Held from the choice of the xid to the end of the write. Two callers could otherwise queue 7
  // then 8 but write 8 then 7, and Dispatch would take the first answer as out of order.
  std::lock_guard sending(sendMu_);
  std::shared_ptr<ServerConn> conn;
  std::future<Answer> answer;
  std::int32_t xid = 0;
  {
    std::lock_guard lock(mu_);
    // Both tests matter: conn_ is already set during the handshake, before requests may go out,
    // and it is already empty for a moment in Serve while the state still says kConnected.
    if (state_ != State::kConnected || !conn_) return Failure(CodeError(static_cast<int>(Code::kConnectionLoss)));
    xid = nextXid_;
    // Wraps to 1 rather than overflowing, which keeps clear of the negative xids reserved for
    // pings, events and authentication.
    nextXid_ = nextXid_ == std::numeric_limits<std::int32_t>::max() ? 1 : nextXid_ + 1;
    // Queued before the write, since the answer can reach Dispatch before Write has returned.
    pending_.push_back({xid, {}});
    answer = pending_.back().answer.get_future();
    conn = conn_;
  }
  JuteWriter w;
  w.Int(xid);
  w.Int(op);
  w.Raw(request);
  // A failed write breaks the connection: the session's thread then fails what is pending,
  // this request among them.
  if (auto st = conn->Write(w.Frame(), Clock::now() + options_.sessionTimeout); !st) conn->Shutdown();
  lastSend_ = Clock::now().time_since_epoch().count();
  return answer;
}

Result<std::string> Client::Call(std::int32_t op, const JuteWriter& request) {
  auto answer = Start(op, request.Bytes());
  if (!answer) return Failure(answer.error());
  // Blocks until Dispatch or the clean-up at the end of Serve sets the promise, both on the
  // session's thread. Called from a callback it would wait for its own thread forever.
  Answer a = answer->get();
  if (a.code != 0) return Failure(CodeError(a.code));
  return std::move(a.body);
}

Result<Stat> Client::Exists(const std::string& path, bool watch) {
  auto w = PathRequest(path);
  w.Bool(watch);
  auto body = Call(kExists, w);
  if (!body) return Failure(body.error());
  JuteReader r(*body);
  return ReadStat(r);
}

Result<std::string> Client::GetData(const std::string& path, bool watch, Stat* stat) {
  auto w = PathRequest(path);
  w.Bool(watch);
  auto body = Call(kGetData, w);
  if (!body) return Failure(body.error());
  JuteReader r(*body);
  std::string data = r.Buffer();
  Stat s = ReadStat(r);
  // One test after both reads covers the data and the Stat, and *stat is written only once they
  // are whole.
  if (!r.Ok()) return Failure(CodeError(static_cast<int>(Code::kMarshallingError)));
  if (stat) *stat = s;
  return data;
}

Result<std::vector<std::string>> Client::GetChildren(const std::string& path, bool watch) {
  auto w = PathRequest(path);
  w.Bool(watch);
  auto body = Call(kGetChildren, w);
  if (!body) return Failure(body.error());
  JuteReader r(*body);
  auto children = r.Strings();
  if (!r.Ok()) return Failure(CodeError(static_cast<int>(Code::kMarshallingError)));
  return children;
}

Result<std::string> Client::Create(const std::string& path, std::string_view data, ACL acl) {
  auto w = PathRequest(path);
  w.Buffer(data);
  w.Int(1);  // one entry: all permissions for ...
  w.Int(kAllPermissions);
  if (acl == ACL::kOpen) {
    w.String("world");  // ... anyone
    w.String("anyone");
  } else {
    w.String("auth");  // ... the identities of the creating session
    w.String("");
  }
  w.Int(0);  // a persistent node
  auto body = Call(kCreate, w);
  if (!body) return Failure(body.error());
  JuteReader r(*body);
  return r.String();
}

// A version of -1 matches whatever the node has; any other must equal its current version. Writing
// with 3 to a node at version 4 fails with kBadVersion and changes nothing.
Status Client::SetData(const std::string& path, std::string_view data, std::int32_t version) {
  auto w = PathRequest(path);
  w.Buffer(data);
  w.Int(version);
  auto body = Call(kSetData, w);
  if (!body) return Failure(body.error());
  return Ok();
}

Status Client::Delete(const std::string& path, std::int32_t version) {
  auto w = PathRequest(path);
  w.Int(version);
  auto body = Call(kDelete, w);
  if (!body) return Failure(body.error());
  return Ok();
}

void Client::SetState(State s) {
  {
    std::lock_guard lock(mu_);
    if (state_ == s) return;
    state_ = s;
    stateChanged_.notify_all();
  }
  if (options_.onState) options_.onState(s);
}

void Client::Fail(Error why) {
  std::lock_guard lock(mu_);
  lastFailure_ = std::move(why);
}

bool Client::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void Client::Run() {
  std::size_t next = 0;
  auto pause = kRetryPause;
  while (!Closing()) {
    const Endpoint& endpoint = options_.endpoints[next % options_.endpoints.size()];
    auto conn = Open(endpoint);
    if (!conn) {
      if (IsCode(conn.error(), Code::kSessionExpired)) {
        // The next connection asks for a new session (of the same server).
        sessionId_ = 0;
        password_.clear();
        // Both states are set in turn so that onState learns of the loss: watches of the old
        // session went with it and have to be placed again.
        SetState(State::kExpired);
        SetState(State::kConnecting);
        continue;
      }
      Fail(conn.error());
      // With three endpoints, failures that bring next to 1 or 2 go straight to the following one,
      // and 3 ends the round. The pauses then run 100, 200, 400, 800 and 1000 ms.
      if (++next % options_.endpoints.size() == 0) {
        std::unique_lock lock(mu_);
        stateChanged_.wait_for(lock, pause, [&] { return closing_; });
        pause = std::min(pause * 2, kLongestRetryPause);
      }
      continue;
    }
    Serve(*conn);
    if (CurrentState() == State::kAuthFailed) return;
    pause = kRetryPause;
    ++next;  // a server that broke the connection may be on its way out: its peers first
  }
}

Result<std::shared_ptr<ServerConn>> Client::Open(const Endpoint& endpoint) {
  // Taken before the dial, so the handshake gets what the dial leaves: 2 s of a 3 s time-out after
  // a dial of 1 s.
  const auto deadline = Clock::now() + options_.connectTimeout;
  auto dialed = ServerConn::Dial(endpoint, options_.connectTimeout, options_.tls);
  if (!dialed) return Failure(dialed.error());
  std::shared_ptr<ServerConn> conn = std::move(*dialed);
  {
    // Reachable by the destructor from here on, which may have to end the handshake.
    std::lock_guard lock(mu_);
    // The destructor may have looked at conn_ already and found nothing to shut down; going on
    // would keep its join waiting on the handshake.
    if (closing_) return Failf("closing");
    conn_ = conn;
  }
  auto forget = [&](Error e) {
    std::lock_guard lock(mu_);
    conn_.reset();
    return Failure(std::move(e));
  };
  JuteWriter connect;
  connect.Int(0);  // protocol version
  connect.Long(lastZxid_);
  connect.Int(static_cast<std::int32_t>(options_.sessionTimeout.count()));
  connect.Long(sessionId_);
  connect.Buffer(password_.empty() ? kNoPassword : password_);
  connect.Bool(false);  // not read-only
  if (auto st = conn->Write(connect.Frame(), deadline); !st) return forget(st.error());
  FrameBuffer frames;
  auto frame = ReadFrame(*conn, frames, deadline);
  if (!frame) return forget(frame.error());
  if (!*frame)
    return forget(Error(fmt::format("no session from {} after {}s", endpoint.text,
                                    std::chrono::duration<double>(options_.connectTimeout).count())));
  JuteReader r(**frame);
  r.Int();  // protocol version
  const std::int32_t timeout = r.Int();
  const std::int64_t session = r.Long();
  std::string password = r.Buffer();
  if (!r.Ok()) return forget(Error(fmt::format("invalid session answer from {}", endpoint.text)));
  // The server reports a session it no longer knows with a time-out of zero. The code sets this
  // apart from a plain failure, and Run answers it by asking for a new session.
  if (timeout <= 0) return forget(CodeError(static_cast<int>(Code::kSessionExpired)));
  sessionId_ = session;
  password_ = std::move(password);
  negotiated_ = std::chrono::milliseconds(timeout);
  if (!options_.digest.empty()) {
    // Answered in order like any request: those sent after it run as the authenticated user.
    JuteWriter auth;
    auth.Int(kAuthXid);
    auth.Int(kAuth);
    auth.Int(0);  // type
    auth.String("digest");
    auth.Buffer(options_.digest);
    // The reply is not awaited here; Dispatch meets it under kAuthXid, so the client can be
    // kConnected for a short while before a refusal arrives.
    if (auto st = conn->Write(auth.Frame(), deadline); !st) return forget(st.error());
  }
  return conn;
}

void Client::Serve(const std::shared_ptr<ServerConn>& conn) {
  {
    std::lock_guard lock(mu_);
    lastFailure_.reset();
  }
  SetState(State::kConnected);
  lastSend_ = Clock::now().time_since_epoch().count();
  // Pings keep the session while nothing else is sent; a server silent for two thirds of the
  // time-out (pings unanswered) is taken as gone, so that the session can move on in time.
  const auto pingEvery = negotiated_ / 3;
  const auto silentLimit = negotiated_ * 2 / 3;
  auto lastHeard = Clock::now();
  FrameBuffer frames;
  for (;;) {
    auto frame = frames.Next();
    if (!frame) {
      Fail(Error(fmt::format("from {}: {}", conn->Peer().text, frame.error().What())));
      break;
    }
    if (*frame) {
      if (!Dispatch(**frame)) break;
      continue;
    }
    const auto lastSend = Clock::time_point(Clock::duration(lastSend_.load()));
    // With 9000 ms negotiated, a ping is due 3000 ms after the last send and the server counts as
    // gone after 6000 ms of silence; the read wakes for the earlier.
    const auto deadline = std::min(lastSend + pingEvery, lastHeard + silentLimit);
    char buf[16384];
    auto n = conn->ReadSome(buf, deadline);
    if (!n) {
      Fail(n.error());
      break;
    }
    if (*n == 0) {
      if (Clock::now() >= lastHeard + silentLimit) {
        Fail(Error(fmt::format("no answer from {} for {}ms", conn->Peer().text, silentLimit.count())));
        break;
      }
      JuteWriter ping;
      ping.Int(kPingXid);
      ping.Int(kPing);
      // Keeps the ping from landing in the middle of a frame that Start is writing. It gets no
      // entry in pending_, as its reply is filtered out by xid.
      std::lock_guard sending(sendMu_);
      if (auto st = conn->Write(ping.Frame(), Clock::now() + silentLimit); !st) {
        Fail(st.error());
        break;
      }
      lastSend_ = Clock::now().time_since_epoch().count();
      continue;
    }
    lastHeard = Clock::now();
    frames.Append(std::string_view(buf, *n));
  }
  conn->Shutdown();
  std::deque<Pending> failed;
  {
    // Connection and queue are cleared under one lock: a request is either in failed and gets
    // answered below, or finds conn_ empty in Start. Between two locks one could slip in and never
    // be answered.
    std::lock_guard lock(mu_);
    conn_.reset();
    failed.swap(pending_);
  }
  if (CurrentState() != State::kAuthFailed) SetState(State::kConnecting);
  // The loss says nothing about the server's side: it may have carried out a Create or Delete
  // whose answer was lost.
  for (auto& p : failed) p.answer.set_value({static_cast<int>(Code::kConnectionLoss), {}});
}

bool Client::Dispatch(std::string_view frame) {
  JuteReader r(frame);
  const std::int32_t xid = r.Int();
  const std::int64_t zxid = r.Long();
  const std::int32_t err = r.Int();
  if (!r.Ok()) {
    Fail(Error("a reply shorter than its header"));
    return false;
  }
  // Only ever raised, whichever kind of frame brings it, so a lower or negative zxid does not move
  // back what Open reports.
  if (zxid > lastZxid_) lastZxid_ = zxid;
  switch (xid) {
    case kWatchEventXid: {
      NodeEvent event;
      event.type = r.Int();
      r.Int();  // the session's state
      event.path = r.String();
      // Session events (type -1) are the client's own business.
      if (r.Ok() && event.type > 0 && options_.onNode) options_.onNode(event);
      return true;
    }
    case kPingXid:
      return true;
    case kAuthXid:
      if (err == 0) return true;
      // Recorded before the state changes, so whoever WaitConnected wakes finds the reason in
      // LastFailure.
      Fail(Error(fmt::format("authentication: {}", CodeText(err))));
      SetState(State::kAuthFailed);
      return false;
    default:
      break;
  }
  std::optional<Pending> answered;
  {
    std::lock_guard lock(mu_);
    // Only the head can match, because answers come in the order of the requests. With 7 and 8
    // pending, an answer to 8 ends the connection and both callers get kConnectionLoss.
    if (!pending_.empty() && pending_.front().xid == xid) {
      answered = std::move(pending_.front());
      pending_.pop_front();
    }
  }
  if (!answered) {
    Fail(Error(fmt::format("an answer to xid {}, which is not the next one asked", xid)));
    return false;
  }
  // The body starts after 16 bytes of header: 4 for the xid, 8 for the zxid and 4 for the error.
  answered->answer.set_value({err, std::string(frame.substr(kReplyHeader))});
  return true;
}

}  // namespace platform::kvstore::zookeeper
