/*
 * The tests run the Jaeger backend against local UDP and HTTP captures, decode the Thrift that
 * arrives and check names, links and tags of the spans. ExpectLinkedSpans is shared by the agent
 * and collector tests, so both encodings are held to the same parent and child. The collector test
 * reads its capture straight after Close, so it also relies on Close having delivered the pending
 * spans. The sampler tests feed strategy texts to the parser directly, or let a capture play the
 * sampling server.
 */
#include "engine/pkg/tracing/jaeger/jaeger.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/tracing/chain_testing.h"
#include "engine/pkg/tracing/capture_testing.h"
#include "engine/pkg/tracing/jaeger/remote_sampler.h"
#include "platform/thrift/thrift.h"

namespace engine::tracing::jaeger {
namespace {

namespace thrift = platform::thrift;
using testing::HttpCapture;
using testing::UdpCapture;
using testing::WaitUntil;

// A span reduced to what the tests compare. Tag values are kept as text whatever their Thrift
// type, and a repeated key keeps its last value.
struct DecodedSpan {
  std::string name;
  int64_t spanId = 0, parentId = 0, traceId = 0;
  std::map<std::string, std::string> tags;
};

// Field numbers follow Jaeger's Thrift definitions: in a batch, field 1 is the process, whose own
// field 1 is the service name, and field 2 is the span list. The batch must carry these fields,
// since they are dereferenced without a check.
std::vector<DecodedSpan> SpansOfBatch(const thrift::Value& batch, std::string* service = nullptr) {
  std::vector<DecodedSpan> out;
  if (service != nullptr) *service = batch.Field(1)->Field(1)->s;
  for (const auto& s : batch.Field(2)->list) {
    DecodedSpan d;
    // Field 1 is the low 64 bits of the trace identifier; the high half, field 2, is not read.
    d.traceId = s.Field(1)->i;
    d.spanId = s.Field(3)->i;
    d.parentId = s.Field(4)->i;
    d.name = s.Field(5)->s;
    // Tags are optional in the Thrift span, so a span without them yields an empty map.
    if (const auto* tags = s.Field(10)) {
      for (const auto& t : tags->list) {
        const auto type = t.Field(2)->i;
        // The tag's type number selects the field that holds its value: an integer tag of 200
        // (type 3) becomes "200", a true boolean (type 2) becomes "true", and double or binary
        // values become "?".
        std::string v = type == 0   ? t.Field(3)->s
                        : type == 2 ? (t.Field(5)->b ? "true" : "false")
                        : type == 3 ? std::to_string(t.Field(6)->i)
                                    : "?";
        d.tags[t.Field(1)->s] = v;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Returns the first match as a pointer into the vector, so the vector must outlive it and stay
// unchanged; null when no span has the name.
const DecodedSpan* Find(const std::vector<DecodedSpan>& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void ExpectLinkedSpans(const std::vector<DecodedSpan>& spans) {
  const auto* ep = Find(spans, "EntryPoint web example.com");
  const auto* fw = Find(spans, "forward whoami@file/web-router@file");
  // A failed ASSERT leaves only this helper, not the calling test, but it keeps the null pointers
  // from being dereferenced below.
  ASSERT_TRUE(ep && fw);
  // The parent identifier alone would not prove the link: both spans must also belong to the same
  // trace.
  EXPECT_EQ(fw->parentId, ep->spanId);
  EXPECT_EQ(fw->traceId, ep->traceId);
  EXPECT_EQ(ep->tags.at("span.kind"), "server");
  EXPECT_EQ(ep->tags.at("component"), "drovane");
  EXPECT_EQ(ep->tags.at("http.status_code"), "200");
  EXPECT_EQ(fw->tags.at("span.kind"), "client");
  EXPECT_EQ(fw->tags.at("service.name"), "whoami@file");
  EXPECT_EQ(fw->tags.at("router.name"), "web-router@file");
  EXPECT_EQ(fw->tags.at("http.url"), "/hello");
}

TEST(JaegerBackend, AgentReceivesLinkedSpansOverUDP) {
  UdpCapture agent;
  Config cfg;
  cfg.SetDefaults();
  cfg.LocalAgentHostPort = agent.Address();
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  auto seen = middlewares::testing::ServeTracedRequest(*tr);
  EXPECT_FALSE(seen.Get("Uber-Trace-Id").empty());
  (*tr)->Close();
  // Datagrams reach the capture independently of Close, so the test waits for a packet before it
  // decodes.
  ASSERT_TRUE(WaitUntil([&] { return !agent.Packets().empty(); }));
  std::vector<DecodedSpan> spans;
  std::string service;
  for (const auto& p : agent.Packets()) {
    auto msg = thrift::ReadMessage(thrift::Protocol::kCompact, p);
    ASSERT_TRUE(msg) << msg.error().What();
    EXPECT_EQ(msg->name, "emitBatch");
    EXPECT_EQ(msg->type, thrift::MessageType::kOneway);
    auto more = SpansOfBatch(*msg->args.Field(1), &service);
    // Spans are gathered over all packets because the sender may split them over several batches;
    // only the total of two is fixed.
    spans.insert(spans.end(), more.begin(), more.end());
  }
  EXPECT_EQ(service, "drovane");
  ASSERT_EQ(spans.size(), 2u);
  ExpectLinkedSpans(spans);
}

TEST(JaegerBackend, CollectorGetsOneSpanPerRequestWithBasicAuth) {
  HttpCapture collector(202);
  Config cfg;
  cfg.SetDefaults();
  cfg.Collector = jaeger::Collector{.Endpoint = collector.URL("/api/traces"), .User = "u", .Password = "p"};
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr) << tr.error().What();
  middlewares::testing::ServeTracedRequest(*tr);
  (*tr)->Close();
  auto requests = collector.Requests();
  // One request per span: the entry point and the forward are posted separately, and each body is
  // checked below to hold exactly one span.
  ASSERT_EQ(requests.size(), 2u);
  std::vector<DecodedSpan> spans;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/traces");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-thrift");
    // The value is the Base64 form of "u:p", the configured user and password joined by a colon.
    EXPECT_EQ(r.headers.at("authorization"), "Basic dTpw");
    // Over HTTP the body is a bare batch struct in the binary protocol, without the "emitBatch"
    // message envelope that the agent receives.
    auto batch = thrift::ReadStruct(thrift::Protocol::kBinary, r.body);
    ASSERT_TRUE(batch) << batch.error().What();
    auto one = SpansOfBatch(*batch);
    EXPECT_EQ(one.size(), 1u);
    spans.insert(spans.end(), one.begin(), one.end());
  }
  ExpectLinkedSpans(spans);
}

TEST(JaegerBackend, PropagationFormats) {
  UdpCapture agent;
  Config cfg;
  cfg.SetDefaults();
  cfg.LocalAgentHostPort = agent.Address();
  cfg.Propagation = "b3";
  auto tr = NewTracing("drovane", 0, cfg);
  ASSERT_TRUE(tr);
  platform::http::Header incoming;
  // B3 identifiers are hexadecimal: 4d2 is 1234 and 162e is 5678. The trace identifier must come
  // out with the same 16 digits, leading zeros included.
  incoming.Set("X-B3-TraceId", "00000000000004d2");
  incoming.Set("X-B3-SpanId", "000000000000162e");
  incoming.Set("X-B3-Sampled", "1");
  auto seen = middlewares::testing::ServeTracedRequest(*tr, 200, incoming);
  EXPECT_EQ(seen.Get("X-B3-TraceId"), "00000000000004d2") << "the forward span continues the remote trace";
  // With B3 chosen, Jaeger's own header must be absent, not sent alongside.
  EXPECT_TRUE(seen.Get("Uber-Trace-Id").empty());
  (*tr)->Close();

  // Format names are case-sensitive, so "B3" is refused. NewTracing hands back the error of Setup
  // unchanged, which is why the exact text can be compared.
  cfg.Propagation = "B3";
  auto bad = NewTracing("drovane", 0, cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unknown propagation format: B3");
}

// What the sampler of each strategy answer decides, for trace identifiers spread over the range.
TEST(JaegerRemoteSampler, StrategiesOfTheSamplingServer) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<bool> samples;  // none: the answer is refused
  };
  // The rates are 0 or 1 so that the verdict is the same for every identifier. The per-operation
  // case gives a plain rate of 1 beside a default probability of 0; the expected false proves that
  // the latter wins.
  const Case cases[] = {
      {"probabilistic, none", R"j({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})j",
       false},
      {"probabilistic, all", R"j({"strategyType":0,"probabilisticSampling":{"samplingRate":1.0}})j", true},
      {"rate limited to none", R"j({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":0}})j",
       false},
      {"per operation: its default probability",
       R"j({"probabilisticSampling":{"samplingRate":1},"operationSampling":{"defaultSamplingProbability":0,)j"
       R"j("defaultLowerBoundTracesPerSecond":0,"perOperationStrategies":[]}})j",
       false},
      {"no strategy", R"j({"strategyType":"PROBABILISTIC"})j", std::nullopt},
      {"not JSON", "sampling", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sampler = SamplerFromStrategy(c.body);
    // Compares success with expectation in both directions, so an answer that should be refused
    // but is accepted fails too.
    ASSERT_EQ(sampler.has_value(), c.samples.has_value()) << (sampler ? "" : sampler.error().What());
    if (!sampler) continue;
    for (uint64_t id : {uint64_t{1}, uint64_t{1} << 40, uint64_t{1} << 63, ~uint64_t{0}}) {
      EXPECT_EQ((*sampler)->IsSampled(id), *c.samples) << id;
    }
  }
}

// The remote sampler asks the sampling server for its service's strategy and applies it; until
// one arrives (here: no server answers) it samples with the configured rate.
TEST(JaegerRemoteSampler, FetchesTheServicesStrategyAndSamplesWithTheRateUntilThen) {
  // The server answers rate 0 while the sampler starts with rate 1, so a refusal to sample can
  // only come from the fetched strategy.
  HttpCapture server(200, R"j({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})j");
  auto sampler = NewRemoteSampler("my service", server.URL("/sampling"), 1.0);
  EXPECT_TRUE(WaitUntil([&] { return !sampler->IsSampled(~uint64_t{0}); })) << "the strategy was not applied";
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  // The blank in the service name is query-escaped to a plus sign.
  EXPECT_EQ(requests.front().target, "/sampling?service=my+service");
  sampler->Stop();

  std::string unreachable;
  {
    // The capture ends with this block, which leaves an address where nothing answers.
    HttpCapture gone;
    unreachable = gone.URL("/sampling");
  }
  auto waiting = NewRemoteSampler("drovane", unreachable, 1.0);
  // Update is called directly for a definite failure, without waiting for the poller; the starting
  // rate must survive it.
  EXPECT_FALSE(waiting->Update());
  EXPECT_TRUE(waiting->IsSampled(~uint64_t{0}));
  // The same failure with rate 0 shows that the fallback is the configured rate and not a fixed
  // "sample everything".
  auto none = NewRemoteSampler("drovane", unreachable, 0.0);
  EXPECT_FALSE(none->IsSampled(1));
}

// The "remote" type (and the empty one) polls the configured sampling server for the
// tracing service's name.
TEST(JaegerBackend, RemoteSamplingTypeAsksTheSamplingServer) {
  for (const std::string type : {"remote", ""}) {
    SCOPED_TRACE(type);
    HttpCapture server(200, R"j({"probabilisticSampling":{"samplingRate":1}})j");
    Config cfg;
    cfg.SetDefaults();
    cfg.SamplingType = type;
    cfg.SamplingServerURL = server.URL("/sampling");
    auto tr = NewTracing("drovane", 0, cfg);
    ASSERT_TRUE(tr) << tr.error().What();
    // The request comes from the sampler's own thread, so the test waits for it before closing.
    EXPECT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));
    (*tr)->Close();
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().front().target, "/sampling?service=drovane");
  }
}

}  // namespace
}  // namespace engine::tracing::jaeger
