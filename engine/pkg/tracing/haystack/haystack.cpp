/*
 * Writes finished spans as protobuf bytes by hand and sends each one in a unary gRPC call, so no
 * generated message classes are needed. Setup builds the chain: the tracer hands spans to a batch
 * reporter, whose send function runs EncodeSpan on each and waits for the agent's answer. Small
 * helpers append varints, keys and length-prefixed fields to a string. The field numbers are the
 * contract with the agent and must match its schema.
 */
#include "engine/pkg/tracing/haystack/haystack.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <bit>
#include <future>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/tracing/tracing.h"

namespace engine::tracing::haystack {

namespace core = platform::core;
namespace ot = platform::tracing;

namespace {

// Routes the tracer's own messages to the process logger.
class haystackLogger {
 public:
  void Error(std::string_view m) const { log::WithoutContext().Error(m); }
  void Info(std::string_view m) const { log::WithoutContext().Info(m); }
  void Debug(std::string_view m) const { log::WithoutContext().Debug(m); }
};

// Protobuf's base-128 varint: seven bits per byte, lowest group first, with the high bit set on
// all but the last byte. 300 becomes 0xAC 0x02, and 0 still writes one byte.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// The field number sits above a three-bit wire type: field 1 with wire type 2 gives 1 << 3 | 2 =
// 10. Wire type 0 is a varint, 1 is eight fixed bytes and 2 is length-prefixed.
void Key(std::string& out, int field, int wire) { Varint(out, static_cast<uint64_t>(field << 3 | wire)); }
// Serves strings and nested messages alike, since both are a length followed by raw bytes. An
// empty value is still written, as a key and a zero length.
void Bytes(std::string& out, int field, std::string_view v) {
  Key(out, field, 2);
  Varint(out, v.size());
  out += v;
}
// A negative value is reinterpreted as unsigned and takes ten bytes, which is how protobuf encodes
// a negative int64.
void Int(std::string& out, int field, int64_t v) {
  Key(out, field, 0);
  Varint(out, static_cast<uint64_t>(v));
}

// Tag { key = 1; type = 2; vStr = 3; vLong = 4; vDouble = 5; vBool = 6; }
std::string EncodeTag(const std::string& k, const ot::TagValue& v) {
  std::string t;
  Bytes(t, 1, k);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          Bytes(t, 3, x);  // type STRING is 0, the default
        } else if constexpr (std::is_same_v<T, double>) {
          // Each branch pairs a type number in field 2 with the one value field that belongs to
          // it, so the two must change together.
          Int(t, 2, 1);
          Key(t, 5, 1);
          uint64_t bits = std::bit_cast<uint64_t>(x);
          // Fixed 64-bit values go lowest byte first whatever the host's byte order; 1.0 is six
          // zero bytes, then 0xF0 0x3F.
          for (int s = 0; s < 64; s += 8) t += static_cast<char>((bits >> s) & 0xFF);
        } else if constexpr (std::is_same_v<T, bool>) {
          Int(t, 2, 2);
          Int(t, 6, x ? 1 : 0);
        } else {
          Int(t, 2, 3);
          Int(t, 4, static_cast<int64_t>(x));
        }
      },
      v);
  return t;
}

int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Span { traceId = 1; spanId = 2; parentSpanId = 3; serviceName = 4; operationName = 5;
//        startTime = 6; duration = 7; logs = 8; tags = 9; }
std::string EncodeSpan(const ot::SpanData& s) {
  std::string out;
  Bytes(out, 1, ot::TraceIDHex(s.context.trace_id_high, s.context.trace_id, false));
  Bytes(out, 2, ot::Hex64(s.context.span_id));
  // A parent id of 0 marks a root span, which is sent without field 3.
  if (s.context.parent_id != 0) Bytes(out, 3, ot::Hex64(s.context.parent_id));
  Bytes(out, 4, s.service_name);
  Bytes(out, 5, s.operation_name);
  Int(out, 6, Micros(s.start));
  Int(out, 7, std::chrono::duration_cast<std::chrono::microseconds>(s.duration).count());
  for (const auto& l : s.logs) {
    // A log is built in a string of its own because its byte length has to precede it in the span.
    std::string log;
    Int(log, 1, Micros(l.time));
    for (const auto& [k, v] : l.fields) Bytes(log, 2, EncodeTag(k, v));
    Bytes(out, 8, log);
  }
  for (const auto& [k, v] : s.tags) Bytes(out, 9, EncodeTag(k, v));
  return out;
}

std::string AgentAddress(const Config& cfg) {
  std::string host = cfg.LocalAgentHost.empty() ? "localhost" : cfg.LocalAgentHost;
  int port = cfg.LocalAgentPort <= 0 ? 35000 : cfg.LocalAgentPort;
  return host + ":" + std::to_string(port);
}

void Config::SetDefaults() {
  LocalAgentHost = "127.0.0.1";
  LocalAgentPort = 35000;
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  // Only the first colon splits: "env:a:b" gives the key "env" and the value "a:b". Without a
  // colon the whole text is the key and the value is empty.
  auto colon = GlobalTag.find(':');
  std::string key = GlobalTag.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : GlobalTag.substr(colon + 1);

  // Only names that are set replace the defaults held in HaystackHeaders.
  ot::HaystackHeaders headers;
  if (!TraceIDHeaderName.empty()) headers.trace_id = TraceIDHeaderName;
  if (!SpanIDHeaderName.empty()) headers.span_id = SpanIDHeaderName;
  if (!ParentIDHeaderName.empty()) headers.parent_id = ParentIDHeaderName;
  if (!BaggagePrefixHeaderName.empty()) headers.baggage_prefix = BaggagePrefixHeaderName;

  // gRPC connects lazily, so set-up can succeed while the agent is down; the failure then shows up
  // when a span is dispatched.
  auto channel = grpc::CreateChannel(AgentAddress(*this), grpc::InsecureChannelCredentials());
  auto stub = std::make_shared<grpc::GenericStub>(channel);
  haystackLogger logger;
  auto reporter = ot::NewBatchReporter(
      [stub, logger](std::vector<ot::SpanData>&& spans) -> core::Status {
        for (const auto& s : spans) {
          auto bytes = EncodeSpan(s);
          grpc::Slice slice(bytes);
          grpc::ByteBuffer request(&slice, 1);
          grpc::ByteBuffer response;
          // A ClientContext serves a single call, so each span gets a new one with its own
          // deadline.
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
          std::promise<grpc::Status> done;
          stub->UnaryCall(&ctx, std::string(kDispatchMethod), grpc::StubOptions(), &request, &response,
                          [&done](grpc::Status st) { done.set_value(std::move(st)); });
          // The call works on locals of this iteration, so the wait has to stay here: ctx,
          // request, response and done must outlive it. The deadline bounds the wait.
          auto st = done.get_future().get();
          // The first failed call ends the batch; the spans behind it are not dispatched.
          if (!st.ok()) return core::Failf("Fail to dispatch to haystack-agent with error {}", st.error_message());
          logger.Debug("span dispatched to haystack-agent");
        }
        return core::Ok();
      },
      [logger](const core::Error& e) { logger.Error(e.What()); }, std::chrono::milliseconds(1000), 100, 1000);
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = true,
                               .sampler = nullptr,
                               .propagator = ot::NewHaystackPropagator(headers),
                               .reporter = reporter,
                               .global_tags = {{key, value}},
                               .root_sampling_priority = std::nullopt});
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("haystack tracer configured");
  return SetupResult{tracer, ot::ReporterCloser(reporter)};
}

// The key is a string separate from the member's name, so renaming a member does not change the
// setting. The header's operator== lists the fields by hand as well, so a new field concerns both
// places.
OMBRIX_DESCRIBE(
    Config, "haystack.Config",
    .Field<&Config::LocalAgentHost>("LocalAgentHost",
                                    {.key = "localAgentHost", .description = "Sets the Haystack Agent host."})
        .Field<&Config::LocalAgentPort>("LocalAgentPort",
                                        {.key = "localAgentPort", .description = "Sets the Haystack Agent port."})
        .Field<&Config::GlobalTag>("GlobalTag",
                                   {.key = "globalTag", .description = "Sets a key:value tag on all spans."})
        .Field<&Config::TraceIDHeaderName>("TraceIDHeaderName",
                                           {.key = "traceIDHeaderName",
                                            .description = "Sets the header name used to store the trace ID."})
        .Field<&Config::ParentIDHeaderName>("ParentIDHeaderName",
                                            {.key = "parentIDHeaderName",
                                             .description = "Sets the header name used to store the parent ID."})
        .Field<&Config::SpanIDHeaderName>("SpanIDHeaderName",
                                          {.key = "spanIDHeaderName",
                                           .description = "Sets the header name used to store the span ID."})
        .Field<&Config::BaggagePrefixHeaderName>(
            "BaggagePrefixHeaderName",
            {.key = "baggagePrefixHeaderName",
             .description = "Sets the header name prefix used to store baggage items in a map."}))

}  // namespace engine::tracing::haystack
