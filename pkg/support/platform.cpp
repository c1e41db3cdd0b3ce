#include "pkg/support/platform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace ombrix::support {

using platform::core::Error;

namespace {

std::string Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "unknown";
#endif
}

}  // namespace

std::pair<support::Info, std::vector<Error>> OnPremise::Info() {
  support::Info info;
  struct utsname u {};
  if (::uname(&u) == 0) info.Version = std::string(u.sysname) + " " + u.release;
  info.Resources["architecture"] = Architecture();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.Resources["cpus"] = std::to_string(cpus > 0 ? cpus : long(std::thread::hardware_concurrency()));
  return {std::move(info), {}};
}

std::pair<support::Info, std::vector<Error>> Kubernetes::Info() {
  return {support::Info{},
          {Error("unable to connect using in-cluster authentication: no Kubernetes API client in "
                 "this build")}};
}

std::pair<PlatformKind, std::unique_ptr<Collector>> Detect(const EnvLookup& env) {
  EnvLookup lookup = env ? env : [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto host = lookup("KUBERNETES_SERVICE_HOST");
  auto port = lookup("KUBERNETES_SERVICE_PORT");
  if (host && !host->empty() && port && !port->empty()) {
    return {"Kubernetes", std::make_unique<Kubernetes>()};
  }
  return {"OnPremise", std::make_unique<OnPremise>()};
}

}  // namespace ombrix::support
