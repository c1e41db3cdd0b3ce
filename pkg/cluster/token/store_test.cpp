/*
 * Runs the token stores against real directories and fake HTTP servers on loopback, and checks
 * exact error texts, because callers see those texts. The fakes keep just enough state in memory
 * to answer as the Kubernetes and Docker APIs would: a store call goes through the real client,
 * over a socket, into a fake's Handle, and the test then inspects what the fake holds. Each fake
 * guards that state with a mutex, since its handler and the test body both touch it. The relay
 * near the end puts a Unix socket in front of the same Docker fake.
 */
#include "pkg/cluster/token/store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/pkg/config/parser/field_json.h"
#include "platform/core/encoding.h"
#include "platform/http/certs_testing.h"
#include "platform/http/support_testing.h"
#include "platform/json/json.h"

namespace ombrix::cluster::token {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;

// A handler whose answers are JSON bodies with the status `handle` gives for each request and
// its body: the fake APIs below.
template <typename F>
http::HandlerPtr JSONAnswers(F handle) {
  // The handler keeps its own copy of `handle`, as it outlives this call. `handle` is an ordinary
  // function that runs to its end between two suspension points, so a lock taken inside it is
  // released before the answer is written.
  return http::HandlerFunc([handle](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body);
    // A body that cannot be read is passed on as an empty string instead of failing the request.
    auto [status, answer] = handle(r, body ? *body : "");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    co_await w.Write(answer);
  });
}

// Samples differ in Role alone, so comparing a result with StoredSample(role) also shows that the
// role survived being stored.
Token StoredSample(Role role) { return Token{.ClusterToken = "o1.x.abc", .UnlockKey = "key", .Role = role}; }

// Validate looks at File first, while NewStore looks at Value first, so a record with several
// stores set can be validated on one branch and built from another. The last two rows pin
// Validate's order by putting an invalid record behind a valid one.
TEST(StoreConfigTest, ValidateChecksTheFirstConfiguredStore) {
  struct Case {
    std::string name;
    StoreConfig cfg;
    std::string error;    // empty: valid
    bool present = true;  // false: the option holds no record at all
  };
  // Rows leave out one required field at a time. Swarm needs nothing but a prefix: an empty
  // Endpoint and CertPath are valid.
  const Case cases[] = {
      {"no record", {}, "no join token configuration provided", false},
      {"nothing", {}, "empty join token configuration provided"},
      {"value", {.Value = "abc"}, ""},
      {"default file", DefaultStoreConfig(), ""},
      {"file without path", {.File = FilesystemStoreConfig{}}, "a join token path must be provided"},
      {"kubernetes without prefix",
       {.Kubernetes = K8SStoreConfig{.Namespace = "ns"}},
       "a join token prefix must be provided"},
      {"kubernetes without namespace",
       {.Kubernetes = K8SStoreConfig{.Prefix = "p"}},
       "a join token kubernetes namespace must be provided"},
      {"kubernetes", {.Kubernetes = K8SStoreConfig{.Prefix = "p", .Namespace = "ns"}}, ""},
      {"swarm without prefix", {.Swarm = SwarmStoreConfig{}}, "a join token prefix must be provided"},
      {"swarm", {.Swarm = SwarmStoreConfig{.Prefix = "p"}}, ""},
      // Only the file branch is looked at when File is set.
      {"file and a broken kubernetes",
       {.File = FilesystemStoreConfig{.Path = "/x"}, .Kubernetes = K8SStoreConfig{}},
       ""},
      {"kubernetes before a broken swarm",
       {.Kubernetes = K8SStoreConfig{.Prefix = "p", .Namespace = "ns"}, .Swarm = SwarmStoreConfig{}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with present = false pass nullopt, which has its own message, distinct from that of a
    // record with nothing set.
    auto st = Validate(c.present ? std::optional(c.cfg) : std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
}

// Decoding goes on top of a record that already has defaults: the JSON has no "file" key, so File
// must keep "/var/run/secrets" while the other two stores are filled in. All three are then set at
// once, which decoding accepts.
TEST(StoreConfigTest, DecodesFromJSON) {
  StoreConfig cfg = DefaultStoreConfig();
  ASSERT_TRUE(engine::config::parser::UnmarshalJSON(
      R"({"kubernetes":{"prefix":"prod","namespace":"ombrix"},"swarm":{"prefix":"p","endpoint":"tcp://d:2376","certPath":"/certs"}})",
      cfg));
  EXPECT_EQ(cfg.File, (FilesystemStoreConfig{"/var/run/secrets"}));
  EXPECT_EQ(cfg.Kubernetes, (K8SStoreConfig{"prod", "ombrix"}));
  EXPECT_EQ(cfg.Swarm, (SwarmStoreConfig{"p", "tcp://d:2376", "/certs"}));
}

TEST(StoreConfigTest, NewStorePicksValueSwarmKubernetesFile) {
  // Inside a pod the in-cluster lookup would find its variables, and the Kubernetes row could not
  // count on the error below.
  if (std::getenv("KUBERNETES_SERVICE_HOST")) GTEST_SKIP() << "runs inside Kubernetes";
  // Outside a cluster a KubernetesStore cannot be built, so this error stands as the evidence that
  // the Kubernetes branch was picked ahead of File.
  const std::string kube_error =
      "unable to determine kubernetes configuration: unable to load in-cluster configuration, "
      "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
  struct Case {
    std::string name;
    StoreConfig cfg;
    std::string want;  // the store's kind, or the error
  };
  // The first row carries a Swarm record without a prefix and still yields the value store, since
  // NewStore does not validate. The Swarm rows that succeed need no running daemon: building the
  // client does not dial, but an unsupported scheme or a missing ca.pem is reported at once.
  const Case cases[] = {
      {"value over everything",
       {.Value = "v", .File = FilesystemStoreConfig{"/x"}, .Swarm = SwarmStoreConfig{}},
       "value"},
      {"swarm over kubernetes and file",
       {.File = FilesystemStoreConfig{"/x"},
        .Kubernetes = K8SStoreConfig{"p", "ns"},
        .Swarm = SwarmStoreConfig{.Prefix = "p", .Endpoint = "tcp://127.0.0.1:2375"}},
       "swarm"},
      {"kubernetes over the default file",
       {.File = FilesystemStoreConfig{"/x"}, .Kubernetes = K8SStoreConfig{"p", "ns"}},
       kube_error},
      {"file", DefaultStoreConfig(), "file"},
      {"nothing", {}, "invalid join token configuration"},
      {"swarm on a daemon address it cannot dial",
       {.Swarm = SwarmStoreConfig{.Prefix = "p", .Endpoint = "npipe:////./pipe/docker_engine"}},
       "unable to connect to the docker API: unable to connect to the docker API: unsupported "
       "daemon host "
       "\"npipe:////./pipe/docker_engine\""},
      {"swarm on the default daemon socket", {.Swarm = SwarmStoreConfig{.Prefix = "p"}}, "swarm"},
      {"swarm without its certificates",
       {.Swarm = SwarmStoreConfig{.Prefix = "p", .Endpoint = "tcp://127.0.0.1:2376", .CertPath = "/nonexistent"}},
       "unable to connect to the docker API: unable to connect to the docker API: open "
       "/nonexistent/ca.pem: No such "
       "file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewStore(c.cfg);
    // `want` holds either a kind or an error text. An unexpected failure still fails the row,
    // because its message cannot equal a kind such as "file".
    if (!got) {
      EXPECT_EQ(got.error().What(), c.want);
      continue;
    }
    // Borrowed from the unique_ptr in `got`, so it is valid for this iteration only.
    Store* s = got->get();
    std::string kind = dynamic_cast<NoOpStore*>(s)         ? "value"
                       : dynamic_cast<SwarmStore*>(s)      ? "swarm"
                       : dynamic_cast<KubernetesStore*>(s) ? "kubernetes"
                       : dynamic_cast<FilesystemStore*>(s) ? "file"
                                                           : "?";
    EXPECT_EQ(kind, c.want);
  }
}

// Set reports success but must change nothing: after a controller token is "stored", the proxy
// token given at construction still comes back. Asking for the other role is an error rather than
// none, because a value exists but does not fit.
TEST(NoOpStoreTest, ParsesTheValueForEachRequest) {
  NoOpStore store(StoredSample(Role::kProxy).Bytes());
  EXPECT_TRUE(store.Set(Context(), StoredSample(Role::kController)));
  auto got = store.Get(Context(), Role::kProxy);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, StoredSample(Role::kProxy));
  auto wrong = store.Get(Context(), Role::kController);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "the given token cannot be used for role \"controller\"");
}

class FilesystemStoreTest : public ::testing::Test {
 protected:
  // The process id and the test seed keep parallel runs apart. The directory is not created here,
  // so a test can start with it missing.
  fs::path dir = fs::temp_directory_path() /
                 fmt::format("tokens-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // mode changes. Setting the mode explicitly also makes it independent of the umask.
  void Write(const std::string& name, const std::string& text, fs::perms mode) {
    fs::create_directories(dir);
    std::ofstream(dir / name) << text;
    fs::permissions(dir / name, mode);
  }
};

TEST_F(FilesystemStoreTest, ReadsWhatIsThere) {
  FilesystemStore store(dir.string());
  auto none = store.Get(Context(), Role::kController);  // not even the directory
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A token file must hold the token text and nothing else: the trailing newline lands in the part
  // decoded as hex and makes Get fail. The 0644 mode matters further down, where Set has to
  // tighten it to 0600.
  Write("proxy", StoredSample(Role::kProxy).Bytes() + "\n", fs::perms(0644));
  auto line_end = store.Get(Context(), Role::kProxy);
  ASSERT_FALSE(line_end);
  EXPECT_EQ(line_end.error().What(), "unable to check hash, cannot decode from hex");

  // A directory in place of the file tells "cannot be read" from "not there": the former must be
  // an error, while a missing file is none.
  fs::create_directories(dir / "controller");  // unreadable as a file
  auto unreadable = store.Get(Context(), Role::kController);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().What().starts_with("read ")) << unreadable.error().What();

  // Replacing a token file leaves it readable by its owner only, whatever its mode was.
  ASSERT_TRUE(store.Set(Context(), StoredSample(Role::kProxy)));
  EXPECT_EQ(fs::status(dir / "proxy").permissions() & fs::perms::all, fs::perms(0600));
  auto back = store.Get(Context(), Role::kProxy);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, StoredSample(Role::kProxy));
}

// The part of the Kubernetes API that secrets use, for one namespace.
class FakeKubernetes {
 public:
  FakeKubernetes()
      : server_(JSONAnswers([this](const http::Request& r, const std::string& body) { return Handle(r, body); })) {}

  // The default token is the one Handle accepts; passing another, such as "wrong", produces the
  // 401 answers.
  KubeConfig Config(std::string token = "sa-token") const {
    std::string host = fmt::format("http://127.0.0.1:{}", server_.Port());
    return {.Host = host, .BearerToken = std::move(token), .CACert = ""};
  }
  // Lists the secret twice, as if two matched.
  void Duplicate() {
    std::lock_guard l(mu_);
    duplicate_ = true;
  }
  // Returns a copy made under the lock, so the caller can examine it while the server goes on
  // handling requests. It takes mu_ itself and therefore must not be called from Handle, which
  // already holds that non-recursive mutex.
  std::optional<json::object> Secret(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = secrets_.find(name);
    return it == secrets_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Takes no lock, as Handle calls it while holding mu_. The message placed here is the text that
  // the store's errors end with.
  std::pair<int, std::string> Status(int code, std::string message) {
    return {code, json::serialize(json::object{{"kind", "Status"}, {"message", message}, {"code", code}})};
  }

  std::pair<int, std::string> Handle(const http::Request& r, const std::string& body) {
    std::lock_guard l(mu_);
    // Checked ahead of routing, so a wrong token gets 401 for every path and method.
    if (r.header.Get("Authorization") != "Bearer sa-token") return Status(401, "Unauthorized");
    const std::string base = "/api/v1/namespaces/ombrix/secrets";
    std::string path = r.url.path;
    if (r.method == "GET" && path == base) {
      std::string selector;
      for (const auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
        // The value arrives percent-encoded and has to be unescaped before the comparison below,
        // which expects text such as "metadata.name=prod-tokens". Without a selector the list
        // stays empty.
        if (k == "fieldSelector") selector = *http::QueryUnescape(v);
      }
      json::array items;
      for (const auto& [name, s] : secrets_) {
        if (selector == "metadata.name=" + name) {
          items.push_back(s);
          if (duplicate_) items.push_back(s);
        }
      }
      return {200, json::serialize(json::object{{"kind", "SecretList"}, {"items", items}})};
    }
    if (r.method == "POST" && path == base) {
      auto v = json::parse(body).as_object();
      std::string name(v["metadata"].as_object()["name"].as_string());
      // Creating an existing name is refused and leaves the stored secret as it was, so a second
      // Set can succeed only by updating.
      if (secrets_.contains(name)) return Status(409, "secrets \"" + name + "\" already exists");
      v["metadata"].as_object()["resourceVersion"] = "1";
      secrets_[name] = v;
      return {201, json::serialize(v)};
    }
    if (path.starts_with(base + "/")) {
      std::string name = path.substr(base.size() + 1);
      auto it = secrets_.find(name);
      // An unknown name gives 404 whatever the method; a known one with a method other than GET or
      // PUT falls through to 405.
      if (it == secrets_.end()) return Status(404, "secrets \"" + name + "\" not found");
      if (r.method == "GET") return {200, json::serialize(it->second)};
      if (r.method == "PUT") {
        // PUT replaces the whole object, so a key the client leaves out of the body is lost. That
        // is how the test notices a Set that drops the other role's token.
        it->second = json::parse(body).as_object();
        return {200, body};
      }
    }
    return Status(405, "unexpected " + r.method + " " + path);
  }

  std::mutex mu_;
  std::map<std::string, json::object> secrets_;
  bool duplicate_ = false;
  // Declared last so that it is constructed after, and destroyed before, the mutex and the map its
  // handler uses.
  http::testing::TestServer server_;
};

// Secret data travels as base64 in JSON. A missing key throws from at(), which fails the test.
std::string Decoded(const json::object& secret, const std::string& key) {
  return *platform::core::Base64Decode(secret.at("data").as_object().at(key).as_string());
}

TEST(KubernetesStoreTest, KeepsBothTokensInOneSecret) {
  FakeKubernetes kube;
  KubernetesStore store(*NewKubernetesSecrets(kube.Config(), "ombrix"), "prod");
  auto none = store.Get(Context(), Role::kProxy);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.Set(Context(), StoredSample(Role::kController)));
  auto created = kube.Secret("prod-tokens");
  ASSERT_TRUE(created);
  // Compares the serialized text, so the order of the labels counts as well as their values;
  // "release" is the cluster name given to the store.
  EXPECT_EQ(json::serialize(created->at("metadata").as_object().at("labels")), R"({"app":"ombrix","release":"prod"})");
  EXPECT_EQ(Decoded(*created, "controller"), StoredSample(Role::kController).Bytes());

  // Only the controller key so far: the proxy's empty bytes fail the size check.
  auto missing = store.Get(Context(), Role::kProxy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "unable to check hash, bad size");

  // The secret exists by now, so this Set has to add the "proxy" key to it and carry the
  // "controller" key over unchanged.
  ASSERT_TRUE(store.Set(Context(), StoredSample(Role::kProxy)));
  auto both = kube.Secret("prod-tokens");
  EXPECT_EQ(Decoded(*both, "controller"), StoredSample(Role::kController).Bytes());
  EXPECT_EQ(Decoded(*both, "proxy"), StoredSample(Role::kProxy).Bytes());
  for (Role role : {Role::kController, Role::kProxy}) {
    auto got = store.Get(Context(), role);
    ASSERT_TRUE(got && got->has_value()) << (got ? "none" : got.error().What());
    EXPECT_EQ(**got, StoredSample(role));
  }

  // One stored secret is now listed twice; the store must refuse to choose, even though both
  // entries are identical.
  kube.Duplicate();
  auto twice = store.Get(Context(), Role::kProxy);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().What(), "join token secret is not unique");
}

TEST(KubernetesStoreTest, APIFailures) {
  FakeKubernetes kube;
  KubernetesStore refused(*NewKubernetesSecrets(kube.Config("wrong"), "ombrix"), "prod");
  auto got = refused.Get(Context(), Role::kProxy);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "unable to get tokens from kubernetes: Unauthorized");
  // Get puts its own prefix before the API's message, whereas Set hands the message back bare.
  auto set = refused.Set(Context(), StoredSample(Role::kProxy));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().What(), "Unauthorized");

  // Building the client succeeds although the test expects no listener on port 1; the failure
  // shows up at the first call. Only the start of the text is compared, leaving out the system's
  // reason.
  KubernetesStore down(*NewKubernetesSecrets({.Host = "http://127.0.0.1:1"}, "ombrix"), "prod");
  auto unreachable = down.Get(Context(), Role::kProxy);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().What().starts_with("unable to get tokens from kubernetes: dial tcp 127.0.0.1:1"))
      << unreachable.error().What();
}

// The configuration calls of the Docker Engine API.
class FakeDocker {
 public:
  FakeDocker()
      : server_(JSONAnswers([this](const http::Request& r, const std::string& body) { return Handle(r, body); })) {}
  std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(server_.Port()); }
  // Skips the name check of /configs/create, which makes it the way to get two configurations with
  // the same name.
  void Add(std::string name, std::string data) {
    std::lock_guard l(mu_);
    configs_.push_back({std::move(name), std::move(data)});
  }
  void FailLists() {
    std::lock_guard l(mu_);
    fail_ = true;
  }
  std::size_t Count() {
    std::lock_guard l(mu_);
    return configs_.size();
  }

 private:
  std::pair<int, std::string> Handle(const http::Request& r, const std::string& body) {
    std::lock_guard l(mu_);
    if (r.method == "GET" && r.url.path == "/configs") {
      if (fail_) return {500, R"({"message":"this node is not a swarm manager"})"};
      std::string name;
      for (const auto& [k, v] : http::ParseQuery(r.url.raw_query)) {
        // The filter is JSON with the wanted name as a key, in the form
        // {"name":{"prod-proxy":...}}, so the key is read and its value ignored.
        if (k == "filters") name = json::parse(*http::QueryUnescape(v)).at("name").as_object().begin()->key();
      }
      json::array out;
      for (std::size_t i = 0; i < configs_.size(); ++i) {
        // This fake matches the full name, so asking for "prod-controller" does not return
        // "prod-proxy".
        if (configs_[i].first != name) continue;
        out.push_back(json::object{{"ID", "id" + std::to_string(i)},
                                   {"Spec", json::object{{"Name", configs_[i].first},
                                                         {"Data", platform::core::Base64Encode(configs_[i].second)}}}});
      }
      return {200, json::serialize(out)};
    }
    if (r.method == "POST" && r.url.path == "/configs/create") {
      auto v = json::parse(body).as_object();
      std::string name(v.at("Name").as_string());
      for (const auto& c : configs_) {
        if (c.first == name)
          return {
              409,
              R"({"message":"rpc error: code = AlreadyExists desc = config name conflicts with an existing object"})"};
      }
      // Kept as raw bytes and encoded again when listed, so entries from Add and from the API look
      // alike.
      configs_.push_back({name, *platform::core::Base64Decode(v.at("Data").as_string())});
      return {201, R"({"ID":"new"})"};
    }
    return {404, R"({"message":"page not found"})"};
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> configs_;
  bool fail_ = false;
  // Last for the same reason as in FakeKubernetes: the handler uses the members above.
  http::testing::TestServer server_;
};

TEST(SwarmStoreTest, OneConfigurationPerRole) {
  FakeDocker docker;
  auto client = NewDockerClient({.Prefix = "prod", .Endpoint = docker.Endpoint()});
  ASSERT_TRUE(client) << client.error().What();
  SwarmStore store(*client, "prod");
  auto none = store.Get(Context(), Role::kController);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.Set(Context(), StoredSample(Role::kController)));
  auto got = store.Get(Context(), Role::kController);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, StoredSample(Role::kController));
  // The roles live in separate configurations, so a stored controller token leaves the proxy at
  // none. With Kubernetes the same situation is an error, because both roles share one secret.
  EXPECT_FALSE(store.Get(Context(), Role::kProxy)->has_value());

  // Set never replaces: the daemon's refusal comes back.
  auto again = store.Set(Context(), StoredSample(Role::kController));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(),
            "Error response from daemon: rpc error: code = AlreadyExists desc = config name "
            "conflicts with an "
            "existing object");
  EXPECT_EQ(docker.Count(), 1u);

  // Two equal entries: as with secrets, more than one match is an error even when the contents
  // agree.
  docker.Add("prod-proxy", StoredSample(Role::kProxy).Bytes());
  docker.Add("prod-proxy", StoredSample(Role::kProxy).Bytes());
  auto twice = store.Get(Context(), Role::kProxy);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().What(), "join token config is not unique");

  docker.FailLists();
  auto failed = store.Get(Context(), Role::kController);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(),
            "unable to get config from swarm: Error response from daemon: this node is not a swarm "
            "manager");
}

TEST(SwarmStoreTest, MutualTLSFromTheCertificateDirectory) {
  using http::testing::MakeCert;
  auto ca = MakeCert("docker-ca", {});
  auto server = MakeCert("docker", {"IP:127.0.0.1"}, &ca);
  auto client = MakeCert("client", {}, &ca, true);
  auto pair = http::LoadKeyPair(server.cert, server.key);
  http::CertPool pool;
  pool.AppendPEM(ca.cert);
  // The server insists on a client certificate from this CA, so a Get that succeeds shows that
  // cert.pem and key.pem were really presented, not merely loaded.
  auto tls = http::ServerTLSContext::New(
      {.certificates = {*pair}, .client_auth = http::ClientAuthType::kRequireAndVerifyClientCert, .client_cas = pool});
  ASSERT_TRUE(tls);
  bool called = false;
  http::testing::TestServer daemon(
      http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        called = true;
        // An empty list is a valid answer with no match, so Get is expected to return none without
        // an error.
        co_await w.Write("[]");
      }),
      {}, *tls);
  fs::path dir = fs::temp_directory_path() / fmt::format("docker-certs-{}", getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca.cert;
  std::ofstream(dir / "cert.pem") << client.cert;
  std::ofstream(dir / "key.pem") << client.key;
  std::string endpoint = fmt::format("tcp://127.0.0.1:{}", daemon.Port());

  auto docker = NewDockerClient({.Prefix = "p", .Endpoint = endpoint, .CertPath = dir.string()});
  ASSERT_TRUE(docker) << docker.error().What();
  auto got = SwarmStore(*docker, "p").Get(Context(), Role::kProxy);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(called);

  // Without the certificate directory no exchange gets through.
  called = false;
  // Without CertPath the client has neither the private CA nor a certificate to present.
  // NewDockerClient still succeeds; it is the exchange that fails, and `called` staying false
  // shows that no request reached the handler.
  auto plain = NewDockerClient({.Prefix = "p", .Endpoint = fmt::format("https://127.0.0.1:{}", daemon.Port())});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(SwarmStore(*plain, "p").Get(Context(), Role::kProxy));
  EXPECT_FALSE(called);
  fs::remove_all(dir);
}

// Relays each connection on a Unix-domain socket to a TCP port, as a daemon socket would
// carry the same exchanges.
class UnixRelay {
 public:
  // The socket is bound and listening before the thread starts, so a client dialing right after
  // construction waits in the backlog instead of being refused. A leftover socket file is unlinked
  // first, since bind fails on an existing path.
  UnixRelay(std::string path, uint16_t port) : path_(std::move(path)), port_(port) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct then supplies the
    // terminator.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the descriptor is closed, so Serve cannot poll or accept on a
  // closed or reused number. The join may wait for the current poll to time out.
  ~UnixRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  // Handles one connection at a time; further ones wait in the listen backlog until the current
  // one ends.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout exists so that stop_ is looked at again even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // Both ways until the server closes (the client asked it to).
      pollfd both[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      char buf[8192];
      for (bool open = true; open;) {
        // Five seconds without traffic in either direction, or a poll error, drops the connection,
        // which also bounds how long an idle peer can hold up the destructor.
        if (::poll(both, 2, 5000) <= 0) break;
        // Entry 0 is the client and entry 1 the server, so 1 - i is the opposite side. POLLHUP is
        // accepted too, so that a hang-up reaches recv, whose result of 0 or less ends the relay
        // for both sides.
        for (int i = 0; i < 2; ++i) {
          if (!(both[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::recv(both[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
            break;
          }
          ::send(both[1 - i].fd, buf, std::size_t(n), MSG_NOSIGNAL);
        }
      }
      ::close(t);
      ::close(c);
    }
  }

  std::string path_;
  uint16_t port_;
  int fd_ = -1;
  // Atomic because the destructor writes it while the relay thread reads it.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(SwarmStoreTest, ReachesTheDaemonOnItsUnixSocket) {
  FakeDocker docker;
  std::string sock = fmt::format("/tmp/docker-{}.sock", getpid());
  UnixRelay relay(sock, uint16_t(std::stoi(docker.Endpoint().substr(docker.Endpoint().rfind(':') + 1))));
  auto client = NewDockerClient({.Prefix = "prod", .Endpoint = "unix://" + sock});
  ASSERT_TRUE(client) << client.error().What();
  SwarmStore store(*client, "prod");
  ASSERT_TRUE(store.Set(Context(), StoredSample(Role::kProxy)));
  auto got = store.Get(Context(), Role::kProxy);
  ASSERT_TRUE(got && got->has_value()) << (got ? "none" : got.error().What());
  EXPECT_EQ(**got, StoredSample(Role::kProxy));
  // The daemon's refusal has to arrive over the Unix socket with the same wording as over TCP.
  auto again = store.Set(Context(), StoredSample(Role::kProxy));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().What().starts_with("Error response from daemon: rpc error: code = AlreadyExists"));

  // A missing socket file goes unnoticed until the first call, whose error names the path that was
  // dialed.
  auto gone = NewDockerClient({.Prefix = "prod", .Endpoint = "unix:///nonexistent/docker.sock"});
  ASSERT_TRUE(gone);
  auto refused = SwarmStore(*gone, "prod").Get(Context(), Role::kProxy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "unable to get config from swarm: dial unix /nonexistent/docker.sock: No such file or "
            "directory");
}

}  // namespace
}  // namespace ombrix::cluster::token
