/*
 * Checks the Haystack backend end to end against a gRPC server run inside the test. Agent takes
 * calls through a generic callback service and stores the raw request bytes, and Decode turns
 * those back into field maps without generated protobuf classes. One test serves a traced request,
 * closes the tracing and compares ids, names and tags of the two spans; another checks how the
 * agent address is built.
 */
#include "engine/pkg/tracing/haystack/haystack.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"

namespace engine::tracing::haystack {
namespace {

// A decoded protobuf message: field number -> values (varints as numbers, others as bytes).
struct Proto {
  std::multimap<int, uint64_t> ints;
  std::multimap<int, std::string> bytes;
  // Suits fields that occur once; a repeated field has to be walked with equal_range. A missing
  // field reads as an empty string.
  std::string Str(int f) const {
    auto it = bytes.find(f);
    return it == bytes.end() ? "" : it->second;
  }
};

Proto Decode(std::string_view d) {
  Proto p;
  size_t i = 0;
  // Reads at i and moves it on, so the calls must follow the order of the bytes. 0xAC 0x02 gives
  // 0x2C | 2 << 7 = 300.
  auto varint = [&] {
    uint64_t v = 0;
    for (int s = 0; i < d.size(); s += 7) {
      auto b = static_cast<uint8_t>(d[i++]);
      v |= static_cast<uint64_t>(b & 0x7F) << s;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (i < d.size()) {
    auto key = varint();
    int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0:
        p.ints.emplace(field, varint());
        break;
      case 1:
        // A fixed 64-bit value is kept as its eight raw bytes.
        p.bytes.emplace(field, std::string(d.substr(i, 8)));
        i += 8;
        break;
      case 2: {
        auto n = varint();
        p.bytes.emplace(field, std::string(d.substr(i, n)));
        i += n;
        break;
      }
      default:
        // Any other wire type has no length rule here, so decoding stops and the fields read so
        // far are returned.
        return p;
    }
  }
  return p;
}

// The agent side of the dispatch call: keeps every span it receives and answers SUCCESS.
class Agent {
 public:
  Agent() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which gRPC stores in port_ by the time
    // BuildAndStart returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Agent() { server_->Shutdown(); }
  int Port() const { return port_; }
  std::vector<std::pair<std::string, std::string>> Calls() {
    // The copy is made under the lock because gRPC threads may append at the same time.
    std::lock_guard lock(service_.mu);
    return service_.calls;
  }

 private:
  struct Service final : grpc::CallbackGenericService {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> calls;  // method, span bytes

    // gRPC owns each reactor from here until OnDone, where it deletes itself.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      struct Reactor final : grpc::ServerGenericBidiReactor {
        Reactor(Service* s, std::string method) : s_(s), method_(std::move(method)) { StartRead(&req_); }
        void OnReadDone(bool ok) override {
          // No message was read, so the call ends without being recorded.
          if (!ok) {
            Finish(grpc::Status::OK);
            return;
          }
          std::vector<grpc::Slice> slices;
          (void)req_.Dump(&slices);
          std::string bytes;
          // A message may arrive in several slices, which are joined to get the whole encoding.
          for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
          {
            // The call is stored before the answer is written, so a client that has its answer
            // finds the span in Calls.
            std::lock_guard lock(s_->mu);
            s_->calls.emplace_back(method_, std::move(bytes));
          }
          grpc::Slice empty("", 0);
          resp_ = grpc::ByteBuffer(&empty, 1);
          StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
        }
        void OnDone() override { delete this; }
        Service* s_;
        std::string method_;
        // Members, because gRPC uses these buffers after StartRead and StartWriteAndFinish have
        // returned.
        grpc::ByteBuffer req_, resp_;
      };
      return new Reactor(this, ctx->method());
    }
  };
  int port_ = 0;
  Service service_;
  // Declared after service_ and so destroyed before it, since the server holds a pointer to the
  // service.
  std::unique_ptr<grpc::Server> server_;
};

TEST(HaystackBackend, AgentReceivesLinkedSpansOverGRPC) {
  Agent agent;
  ASSERT_GT(agent.Port(), 0);
  Config cfg;
  cfg.SetDefaults();
  cfg.LocalAgentPort = agent.Port();
  cfg.GlobalTag = "env:prod";
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr);
  // Setup asks for 128-bit trace ids, which are 32 hex digits.
  EXPECT_EQ(seen.Get("Trace-ID").size(), 32u);
  (*tr)->Close();
  // Read only after Close, as the exact count relies on the reporter having sent what it held.
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::map<std::string, Proto> byName;
  for (const auto& [method, bytes] : calls) {
    EXPECT_EQ(method, kDispatchMethod);
    auto p = Decode(bytes);
    byName[p.Str(5)] = p;
  }
  auto& ep = byName.at("EntryPoint web example.com");
  auto& fw = byName.at("forward whoami@file/web-router@file");
  // Field 1 is the trace id, 2 the span id and 3 the parent id, so the forward span must hang
  // below the entry point.
  EXPECT_EQ(fw.Str(3), ep.Str(2));
  EXPECT_EQ(fw.Str(1), ep.Str(1));
  EXPECT_EQ(ep.Str(4), "drovane");
  EXPECT_EQ(seen.Get("Span-ID"), fw.Str(2));
  std::map<std::string, std::string> tags;
  for (auto [it, end] = fw.bytes.equal_range(9); it != end; ++it) {
    auto t = Decode(it->second);
    // Only string tags carry field 3; a tag of another type gets an empty text here.
    tags[t.Str(1)] = t.Str(3);
  }
  EXPECT_EQ(tags.at("env"), "prod");
  EXPECT_EQ(tags.at("router.name"), "web-router@file");
  EXPECT_EQ(tags.at("span.kind"), "client");
}

TEST(HaystackBackend, AgentAddressDefaults) {
  Config cfg;
  cfg.LocalAgentPort = 0;
  EXPECT_EQ(AgentAddress(cfg), "localhost:35000");
  cfg.LocalAgentHost = "agent";
  cfg.LocalAgentPort = 99;
  EXPECT_EQ(AgentAddress(cfg), "agent:99");
}

}  // namespace
}  // namespace engine::tracing::haystack
