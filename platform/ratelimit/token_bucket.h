// TokenBucket: `burst` tokens that refill continuously at `rate` per second. Each request
// reserves one token and learns how long it must wait for it (0 when one is there); the
// bucket may go into debt, and a reservation that will not be used is cancelled to give its
// token back.
//
//   TokenBucket bucket(/*rate=*/100, /*burst=*/1);
//   auto r = bucket.Reserve();
//   if (r.delay > max_delay) bucket.Cancel(r); else sleep(r.delay);
//
// A rate of 0 grants every reservation at once. Safe for concurrent use (one small lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform::ratelimit {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class TokenBucket {
 public:
  struct Reservation {
    std::chrono::nanoseconds delay{0};  // wait before the token is there
    int64_t act_at = 0;                 // when it is, in the clock's nanoseconds
  };

  TokenBucket(double rate, int64_t burst, Clock clock = nullptr);

  Reservation Reserve();
  // Gives the token back, unless its time has passed; the bucket never holds more than
  // `burst` tokens afterwards.
  void Cancel(const Reservation& r);

 private:
  int64_t Now() const;

  const int64_t interval_ns_;  // time for one token; 0 with rate 0
  const int64_t burst_;
  Clock clock_;
  std::mutex mu_;
  // The theoretical time at which the bucket is full again; at or before now it is full.
  int64_t full_at_ = INT64_MIN;
};

}  // namespace platform::ratelimit
