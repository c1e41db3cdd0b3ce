/*
 * Reports spans to Jaeger as Thrift structures, over UDP to an agent or over HTTP to a collector.
 * Setup picks a propagator, a sampler and a send function from the settings, and returns an error
 * before touching the global tracer if one of them cannot be made. Both transports share
 * WriteBatch for the payload; the agent form wraps it in a one-way compact-protocol message, while
 * the collector form is the bare batch in the binary protocol. The closer returned with the tracer
 * stops a remote sampler's polling and then closes the reporter.
 */
#include "engine/pkg/tracing/jaeger/jaeger.h"

#include <unistd.h>

#include <atomic>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tracing/jaeger/remote_sampler.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/thrift/thrift.h"
#include "platform/tracing/tracing.h"
#include "platform/udp/udp.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::jaeger {

namespace core = platform::core;
namespace ot = platform::tracing;
namespace thrift = platform::thrift;

namespace {

// In bytes, and below the 65507 that a UDP datagram can carry over IPv4.
constexpr size_t kMaxAgentPacket = 65000;

// Routes the tracer's own messages to the process logger.
class jaegerLogger {
 public:
  jaegerLogger() : logger_(log::WithoutContext().WithField("tracingProviderName", "jaeger")) {}
  void Error(std::string_view msg) const { logger_.Errorf("Tracing jaeger error: {}", msg); }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    // Written at debug level despite the name, so the line logged for each reported span stays out
    // of an info-level log.
    logger_.Debugf(f, std::forward<A>(args)...);
  }

 private:
  log::Logger logger_;
};

// Writes a list of tag structs under the given field id, which differs by place: 2 in the process
// and in a log, 10 in a span. The list header carries the count, so exactly tags.size() structs
// must follow.
void WriteTags(thrift::Writer& w, int16_t field, const ot::Tags& tags) {
  w.FieldListBegin(field, thrift::Type::kStruct, tags.size());
  for (const auto& [k, v] : tags) {
    w.ElementStructBegin();
    w.FieldString(1, k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // Field 2 says which value field follows: 0 is a string in field 3, 1 a double in 4, 2
            // a bool in 5 and 3 an integer in 6. The number and the field must change together.
            w.FieldI32(2, 0);
            w.FieldString(3, x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.FieldI32(2, 1);
            w.FieldDouble(4, x);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.FieldI32(2, 2);
            w.FieldBool(5, x);
          } else {
            w.FieldI32(2, 3);
            w.FieldI64(6, static_cast<int64_t>(x));
          }
        },
        v);
    w.StructEnd();
  }
}

int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Writes the fields of a batch and then closes the batch struct itself. The caller must have that
// struct open: the collector form uses the writer's top level, and the agent form opens it as
// argument 1.
void WriteBatch(thrift::Writer& w, const std::string& serviceName, const std::vector<ot::SpanData>& spans) {
  w.FieldStructBegin(1);  // process
  w.FieldString(1, serviceName);
  // The buffer is zeroed and one byte is held back, so the name stays null-terminated even if it
  // is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  WriteTags(w, 2, {{"hostname", std::string(host)}, {"jaeger.version", std::string("Go-2.30.0")}});
  w.StructEnd();
  w.FieldListBegin(2, thrift::Type::kStruct, spans.size());
  for (const auto& s : spans) {
    w.ElementStructBegin();
    // Thrift has no unsigned integers, so ids are sent as signed values with the same bits. The
    // low half of the trace id comes first, then the high half, which is a field of its own.
    w.FieldI64(1, static_cast<int64_t>(s.context.trace_id));
    w.FieldI64(2, static_cast<int64_t>(s.context.trace_id_high));
    w.FieldI64(3, static_cast<int64_t>(s.context.span_id));
    w.FieldI64(4, static_cast<int64_t>(s.context.parent_id));
    w.FieldString(5, s.operation_name);
    // A parent id of 0 marks a root span. Other spans name the parent twice, in field 4 and as a
    // single reference that carries the full trace id.
    if (s.context.parent_id != 0) {
      w.FieldListBegin(6, thrift::Type::kStruct, 1);
      w.ElementStructBegin();
      w.FieldI32(1, 0);  // CHILD_OF
      w.FieldI64(2, static_cast<int64_t>(s.context.trace_id));
      w.FieldI64(3, static_cast<int64_t>(s.context.trace_id_high));
      w.FieldI64(4, static_cast<int64_t>(s.context.parent_id));
      w.StructEnd();
    }
    // Bit 0 of the flags marks a sampled span.
    w.FieldI32(7, s.context.sampled ? 1 : 0);
    w.FieldI64(8, Micros(s.start));
    w.FieldI64(9, std::chrono::duration_cast<std::chrono::microseconds>(s.duration).count());
    WriteTags(w, 10, s.tags);
    w.FieldListBegin(11, thrift::Type::kStruct, s.logs.size());
    for (const auto& l : s.logs) {
      w.ElementStructBegin();
      w.FieldI64(1, Micros(l.time));
      WriteTags(w, 2, l.fields);
      w.StructEnd();
    }
    w.StructEnd();
  }
  w.StructEnd();  // batch
}

core::Result<std::shared_ptr<ot::Sampler>> NewSampler(const std::string& type, double param,
                                                      const std::string& serviceName, const std::string& serverURL) {
  // Any param other than 0 samples every trace, and 0 samples none.
  if (type == "const") return ot::NewConstSampler(param != 0);
  if (type == "probabilistic") return ot::NewProbabilisticSampler(param);
  if (type == "ratelimiting") return ot::NewRateLimitingSampler(param);
  // The strategies of the sampling server, with the probabilistic rate `param` until then.
  if (type == "remote" || type.empty()) return NewRemoteSampler(serviceName, serverURL, param);
  return core::Failf("unknown sampler type ({})", type);
}

// Closes the reporter, and ends the polling of a remote sampler.
class jaegerCloser final : public ot::Closer {
 public:
  jaegerCloser(std::shared_ptr<ot::Closer> reporter, std::shared_ptr<ot::Sampler> sampler)
      : reporter_(std::move(reporter)), sampler_(std::move(sampler)) {}
  core::Status Close() override {
    // The cast gives null for the other sampler types, which have nothing to stop here. The
    // returned status is the reporter's.
    if (auto* remote = dynamic_cast<RemoteSampler*>(sampler_.get())) remote->Stop();
    return reporter_->Close();
  }

 private:
  std::shared_ptr<ot::Closer> reporter_;
  std::shared_ptr<ot::Sampler> sampler_;
};

}  // namespace

// The message is a call to emitBatch with the batch as its only argument. It is one-way, so the
// agent sends no reply and a packet lost on the way goes unnoticed here.
std::string EncodeAgentBatch(const std::string& serviceName, const std::vector<ot::SpanData>& spans, int32_t seqid) {
  thrift::Writer w(thrift::Protocol::kCompact);
  w.MessageBegin("emitBatch", thrift::MessageType::kOneway, seqid);
  w.FieldStructBegin(1);
  WriteBatch(w, serviceName, spans);
  // WriteBatch has already closed the batch, so this ends the struct around it.
  w.StructEnd();  // arguments
  return w.Bytes();
}

// No message header is written: the HTTP body is the batch struct alone.
std::string EncodeCollectorBatch(const std::string& serviceName, const std::vector<ot::SpanData>& spans) {
  thrift::Writer w(thrift::Protocol::kBinary);
  WriteBatch(w, serviceName, spans);
  return w.Bytes();
}

// These values sample every trace and report to an agent on the local host. SamplingServerURL has
// no effect until SamplingType is "remote" or empty.
void Config::SetDefaults() {
  SamplingServerURL = "http://localhost:5778/sampling";
  SamplingType = "const";
  SamplingParam = 1.0;
  LocalAgentHostPort = "127.0.0.1:6831";
  Propagation = "jaeger";
  Gen128Bit = false;
  TraceContextHeaderName = "uber-trace-id";
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  jaegerLogger logger;
  std::shared_ptr<ot::Propagator> propagator;
  // TraceContextHeaderName is used by the jaeger format only; with b3 it is ignored.
  if (Propagation == "b3") {
    propagator = ot::NewB3Propagator();
  } else if (Propagation == "jaeger" || Propagation.empty()) {
    propagator = ot::NewJaegerPropagator(TraceContextHeaderName.empty() ? "uber-trace-id" : TraceContextHeaderName);
  } else {
    // An unknown format is an error and does not fall back to the default, so a mistyped setting
    // makes the set-up fail.
    return core::Failf("unknown propagation format: {}", Propagation);
  }
  auto sampler = NewSampler(SamplingType, SamplingParam, serviceName, SamplingServerURL);
  if (!sampler) {
    log::WithoutContext().Warnf("Could not initialize jaeger tracer: {}", sampler.error().What());
    return core::Failure(sampler.error());
  }

  ot::SendFn send;
  // A collector section without an endpoint does not count, and spans then go to the agent.
  bool toCollector = Collector && !Collector->Endpoint.empty();
  if (toCollector) {
    // Copied so that the send function holds its own settings and does not depend on this Config
    // staying alive.
    auto collector = *Collector;
    send = [collector, serviceName, logger](std::vector<ot::SpanData>&& spans) -> core::Status {
      for (const auto& s : spans) {
        logger.Infof("Reporting span {:x}:{:x}:{:x}:{}", s.context.trace_id, s.context.span_id, s.context.parent_id,
                     s.context.sampled ? 1 : 0);
        platform::wirehttp::Request req;
        req.method = "POST";
        req.url = collector.Endpoint;
        req.headers = {{"Content-Type", "application/x-thrift"}};
        // Each span is posted as a batch of one. A failed post returns at once, so the spans after
        // it in the vector are not sent.
        req.body = EncodeCollectorBatch(serviceName, {s});
        // Credentials are sent only when both parts are set; a user without a password means no
        // authentication.
        if (!collector.User.empty() && !collector.Password.empty()) {
          req.user = collector.User;
          req.password = collector.Password;
        }
        auto res = platform::wirehttp::Do(req);
        if (!res) return core::Failure(res.error());
        if (res->status / 100 != 2) {
          return core::Failf("error from collector: code={} body={}", res->status, res->body);
        }
      }
      return core::Ok();
    };
  } else {
    auto sender = platform::udp::Sender::Dial(LocalAgentHostPort);
    if (!sender) {
      log::WithoutContext().Warnf("Could not initialize jaeger tracer: {}", sender.error().What());
      return core::Failure(sender.error());
    }
    // The function object may be copied, so the socket is held through a shared pointer and all
    // copies use the same one.
    auto shared = std::make_shared<platform::udp::Sender>(std::move(*sender));
    // Shared for the same reason, and atomic so that two sends at once cannot draw the same
    // number.
    auto seq = std::make_shared<std::atomic<int32_t>>(0);
    send = [shared, seq, serviceName, logger](std::vector<ot::SpanData>&& spans) -> core::Status {
      for (const auto& s : spans) {
        logger.Infof("Reporting span {:x}:{:x}:{:x}:{}", s.context.trace_id, s.context.span_id, s.context.parent_id,
                     s.context.sampled ? 1 : 0);
      }
      // Packets stay under the agent's limit: a batch that is too large goes in halves.
      std::vector<std::vector<ot::SpanData>> pending{std::move(spans)};
      // Works as a stack of batches still to send, and ends when it is empty.
      while (!pending.empty()) {
        auto batch = std::move(pending.back());
        pending.pop_back();
        // The size is known only after encoding, so a batch that turns out too large has used up a
        // sequence number and its halves get new ones.
        auto packet = EncodeAgentBatch(serviceName, batch, ++*seq);
        // A single span cannot be split, so it goes out whatever its size.
        if (packet.size() > kMaxAgentPacket && batch.size() > 1) {
          // The second half is pushed first, so the first half is taken next and spans leave in
          // their original order. Five spans give mid = 2: spans 0 and 1 go first, then 2 to 4.
          // Each half is measured again and may be split further.
          auto mid = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
          pending.emplace_back(std::make_move_iterator(mid), std::make_move_iterator(batch.end()));
          pending.emplace_back(std::make_move_iterator(batch.begin()), std::make_move_iterator(mid));
          continue;
        }
        // A send error drops the batches still pending and is returned to the reporter.
        if (auto st = shared->Send(packet); !st) return st;
      }
      return core::Ok();
    };
  }
  auto reporter = ot::NewBatchReporter(std::move(send), [logger](const core::Error& e) { logger.Error(e.What()); });
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = Gen128Bit,
                               .sampler = *sampler,
                               .propagator = propagator,
                               .reporter = reporter,
                               .global_tags = {},
                               .root_sampling_priority = std::nullopt});
  // Installed only now, after the last step that can return an error, so a failed set-up leaves
  // the earlier global tracer in place.
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("Jaeger tracer configured");
  // The sampler is shared between the tracer and the closer, which needs it to stop the polling.
  return SetupResult{tracer, std::make_shared<jaegerCloser>(ot::ReporterCloser(reporter), *sampler)};
}

// An empty Endpoint makes Setup choose the agent, whatever User and Password hold.
OMBRIX_DESCRIBE(
    Collector, "jaeger.Collector",
    .Field<&Collector::Endpoint>("Endpoint",
                                 {.key = "endpoint",
                                  .description = "Instructs reporter to send spans to jaeger-collector at this URL."})
        .Field<&Collector::User>(
            "User", {.key = "user",
                     .description = "User for basic http authentication when sending spans to jaeger-collector."})
        .Field<&Collector::Password>(
            "Password",
            {.key = "password",
             .description = "Password for basic http authentication when sending spans to jaeger-collector."}))

OMBRIX_DESCRIBE(
    Config, "jaeger.Config",
    .Field<&Config::SamplingServerURL>("SamplingServerURL",
                                       {.key = "samplingServerURL", .description = "Sets the sampling server URL."})
        .Field<&Config::SamplingType>("SamplingType", {.key = "samplingType", .description = "Sets the sampling type."})
        .Field<&Config::SamplingParam>("SamplingParam",
                                       {.key = "samplingParam", .description = "Sets the sampling parameter."})
        .Field<&Config::LocalAgentHostPort>("LocalAgentHostPort", {.key = "localAgentHostPort",
                                                                   .description = "Sets the Jaeger Agent host:port."})
        .Field<&Config::Gen128Bit>("Gen128Bit", {.key = "gen128Bit", .description = "Generates 128 bits span IDs."})
        .Field<&Config::Propagation>("Propagation",
                                     {.key = "propagation", .description = "Sets the propagation format (jaeger/b3)."})
        .Field<&Config::TraceContextHeaderName>("TraceContextHeaderName",
                                                {.key = "traceContextHeaderName",
                                                 .description = "Sets the header name used to store the trace ID."})
        .Field<&Config::Collector>("Collector",
                                   {.key = "collector", .description = "Defines the collector information."}))

}  // namespace engine::tracing::jaeger
