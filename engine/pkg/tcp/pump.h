// Pump: one direction of a TCP relay between two loop sockets, moved inside the reactor. A read
// operation of its own stays in the source's queue; each time the source is readable it receives
// into the thread's scratch chunk and sends the bytes on at once, and the operation completes
// only when the direction must do something else: hold a chunk the destination did not take
// whole (then it waits in the destination's write queue), read on after a full chunk, or end.
// A direction waiting for its peer holds no buffer and no coroutine frame, and a small exchange
// costs a receive and a send, without a completion, a resumption or a buffer taken and given back.
//
//   Pump pump(relay);                                      // a member of `relay`, its listener
//   pump.Start(client_socket, backend_socket, relay_ptr);  // relay.PumpEnded(pump, ...) once
//
// Runs on the sockets' loop. The pump's operation holds `owner` (what holds the pump, the
// sockets and the listener) while the pump runs, and lets go after PumpEnded: a connection
// relayed this way needs no frame to keep it. A loop destroyed with the operation pending
// destroys it and so lets go of the owner, and tells nobody.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/pkg/tcp/relay_buffer.h"
#include "platform/http/tcp_conn.h"

namespace engine::tcp {

class Pump {
 public:
  class Listener {
   public:
    // The direction has ended: `read_error` from the source (asio::error::eof at its end,
    // operation_aborted when cancelled or stopped), or `write_error` from the destination.
    virtual void PumpEnded(Pump& pump, platform::http::ErrorCode read_error, platform::http::ErrorCode write_error) = 0;

   protected:
    ~Listener() = default;
  };

  explicit Pump(Listener& listener) : listener_(&listener) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump();

  // Moves the bytes of `from` to `to` until the end of `from`'s stream or an error; not again.
  // PumpEnded comes from the loop, never from within this call.
  void Start(platform::http::LoopTCPSocket& from, platform::http::LoopTCPSocket& to, std::shared_ptr<void> owner);
  // Ends the direction with operation_aborted before its next read (a pending read ends with a
  // cancel of the source socket, which the caller does).
  void Stop() { stopped_ = true; }

 private:
  class Op;
  enum class State : std::uint8_t {
    kIdle,      // not started, or ended
    kReading,   // the operation waits in the source's read queue
    kToWrite,   // a read left bytes that the destination did not take
    kWriting,   // the operation waits in the destination's write queue
    kReadMore,  // a read filled the chunk and passed it on: the next one starts speculatively
  };

  // Each false once the pump has ended.
  bool Read(bool is_continuation);
  bool Completed(platform::http::ErrorCode ec);
  void End(platform::http::ErrorCode read_error, platform::http::ErrorCode write_error);
  // Within the reactor: the read and the write of the operation's turn.
  int PerformRead(platform::http::ErrorCode& ec);
  int PerformWrite(platform::http::ErrorCode& ec);

  platform::http::LoopTCPSocket* from_ = nullptr;
  platform::http::LoopTCPSocket* to_ = nullptr;
  Listener* listener_;
  Op* op_ = nullptr;  // while started
  RelayBuffer held_;  // the bytes the destination has not taken yet
  std::uint32_t written_ = 0;
  std::uint32_t size_ = 0;
  State state_ = State::kIdle;
  bool writeFailed_ = false;
  bool stopped_ = false;
};

}  // namespace engine::tcp
