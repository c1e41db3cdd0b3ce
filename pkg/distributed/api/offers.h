// Offers: questions an ingress proxy asks the controller over a stream the controller opened
// (the features server is the gRPC server, so the proxy can only answer calls). The asking
// request offers its question and waits, on its own event loop, first to be taken by a stream
// handler (a gRPC thread) and then for the answer; when either wait runs out the asker gives up
// and the handler drops the late answer. Package-internal: only server.cpp includes it.
//
//   Offers<::RateLimitRequest, ::RateLimitResponse> offers;
//   auto answer = co_await offers.Ask(question, {.take = 200ms, .answer = 200ms}, "not taken", "not answered");
//   grpc::Status st = offers.Serve(ctx, stream, logger, texts, failed);   // in the stream's handler
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <boost/asio/redirect_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/pkg/log/logger.h"
#include "platform/asio/asio.h"
#include "platform/core/result.h"

namespace ombrix::distributed::api {

// What a stream handler logs and answers when its stream breaks mid-question.
struct StreamTexts {
  std::string_view send;        // the error when the question cannot be written
  std::string_view sendLog;     // its log message
  std::string_view receive;     // the error when the answer cannot be read
  std::string_view receiveLog;  // its log message
};

template <class Req, class Resp>
class Offers {
 public:
  struct Timeouts {
    std::chrono::milliseconds take;
    std::chrono::milliseconds answer;
  };

  // Lets Take hand out questions again after a Stop.
  void Start() {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }

  // Ends every Take; questions still offered then run out their waits.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // The answer to `message`, or an error with `not_taken` / `not_answered` when no stream
  // took it, or none answered it, in time.
  asio::awaitable<platform::core::Result<Resp>> Ask(Req message, Timeouts timeouts, std::string_view not_taken,
                                                    std::string_view not_answered) {
    auto ex = co_await asio::this_coro::executor;
    auto p = std::make_shared<pending>();
    p->message = std::move(message);
    p->timer = std::make_shared<asio::steady_timer>(ex);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(p);
    }
    cv_.notify_one();

    auto deadline = std::chrono::steady_clock::now() + timeouts.take;
    bool taken = false;
    for (;;) {
      {
        std::lock_guard lock(p->mu);
        if (p->phase == Phase::kAnswered) {
          p->timer.reset();
          co_return p->answer;
        }
        if (p->phase == Phase::kTaken && !taken) {
          taken = true;
          deadline = std::chrono::steady_clock::now() + timeouts.answer;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard qlock(mu_);
        std::lock_guard lock(p->mu);
        if (p->phase == Phase::kAnswered) {
          p->timer.reset();
          co_return p->answer;
        }
        bool offered = p->phase == Phase::kOffered;
        p->phase = Phase::kGivenUp;
        if (offered) std::erase(queue_, p);
        // A late answer may keep the record past the loop; the timer must not outlive it.
        p->timer.reset();
        co_return platform::core::Failure(platform::core::Error(std::string(offered ? not_taken : not_answered)));
      }
      p->timer->expires_at(deadline);
      boost::system::error_code ec;
      co_await p->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // A stream handler's loop: takes each question, writes it and reads its answer, until the
  // stream ends or Stop. A broken stream answers the question in hand with `failed(error)`.
  grpc::Status Serve(grpc::ServerContext* ctx, grpc::ServerReaderWriter<Req, Resp>* stream,
                     const engine::log::Logger& logger, StreamTexts texts,
                     const std::function<Resp(const platform::core::Error&)>& failed) {
    for (;;) {
      auto p = take(ctx);
      if (!p) return grpc::Status::OK;
      if (!stream->Write(p->message)) {
        platform::core::Error err(std::string(texts.send) + ": stream closed");
        logger.WithError(err).Error(std::string(texts.sendLog));
        p->deliver(failed(err));
        return {grpc::StatusCode::UNAVAILABLE, err.What()};
      }
      Resp resp;
      if (!stream->Read(&resp)) {
        platform::core::Error err(std::string(texts.receive) + ": stream closed");
        logger.WithError(err).Error(std::string(texts.receiveLog));
        p->deliver(failed(err));
        return {grpc::StatusCode::UNAVAILABLE, err.What()};
      }
      p->deliver(std::move(resp));
    }
  }

 private:
  enum class Phase { kOffered, kTaken, kAnswered, kGivenUp };

  // One question between the asker and the handler that takes it.
  struct pending {
    Req message;
    std::mutex mu;  // guards phase and answer
    Phase phase = Phase::kOffered;
    Resp answer;
    std::shared_ptr<asio::steady_timer> timer;

    // Wakes the asker, on its own executor.
    void wake() {
      asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
    }
    void deliver(Resp resp) {
      std::lock_guard lock(mu);
      if (phase != Phase::kTaken) return;
      answer = std::move(resp);
      phase = Phase::kAnswered;
      wake();
    }
  };

  std::shared_ptr<pending> take(grpc::ServerContext* ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_ || ctx->IsCancelled()) return nullptr;
      if (queue_.empty()) {
        // The stream's end is noticed here too: a controller that went away stops taking
        // questions it could not answer.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      auto p = std::move(queue_.front());
      queue_.pop_front();
      std::lock_guard plock(p->mu);
      if (p->phase != Phase::kOffered) continue;
      p->phase = Phase::kTaken;
      p->wake();
      return p;
    }
  }

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<pending>> queue_;
  bool stopping_ = false;
};

}  // namespace ombrix::distributed::api
