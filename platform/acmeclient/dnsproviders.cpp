/*
 * Turns a provider name into a ready provider through a table of factories, each reading its
 * settings from the environment. The provider registered here starts an external program for both
 * writing and removing the TXT record. It waits for that program to end and turns the exit status
 * into the Status that the caller sees.
 */
#include "platform/acmeclient/dnsproviders.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

extern char** environ;

namespace platform::acmeclient {

using core::Failf;
using core::Result;
using core::Status;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Accepts text that strtol reads to its end as a number above zero: "90" gives 90 seconds, while
// "90s", "0", "-5" or an unset variable give the fallback.
std::chrono::seconds EnvSeconds(const char* name, std::chrono::seconds fallback) {
  const std::string v = Env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return end && *end == '\0' && n > 0 ? std::chrono::seconds(n) : fallback;
}

// Runs a program chosen by the operator; the record's name and value are separate arguments.
class execProvider : public ChallengeProvider {
 public:
  explicit execProvider(std::string program)
      : program_(std::move(program)),
        timeout_(EnvSeconds("EXEC_PROPAGATION_TIMEOUT", std::chrono::seconds(60))),
        interval_(EnvSeconds("EXEC_POLLING_INTERVAL", std::chrono::seconds(2))) {}

  Status Present(const std::string& domain, const std::string&, const std::string& ka) override {
    auto [fqdn, value] = DNS01Record(domain, ka);
    return Run("present", fqdn, value);
  }
  Status CleanUp(const std::string& domain, const std::string&, const std::string& ka) override {
    auto [fqdn, value] = DNS01Record(domain, ka);
    return Run("cleanup", fqdn, value);
  }
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Timeout() const override {
    return {timeout_, interval_};
  }

 private:
  Status Run(const std::string& action, const std::string& fqdn, const std::string& value) const {
    std::vector<std::string> args = {program_, action, fqdn, value};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must be complete before this loop and
    // stay unchanged until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, and it takes the path
    // as given, without a PATH search.
    if (int rc = posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
      return Failf("unable to run {:?} for {}: error {}", program_, fqdn, rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal counts as failure too. The message carries the raw wait status, not the
    // exit code: on Linux an exit code of 1 is shown as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Failf("{:?} {} {} failed with status {}", program_, action, fqdn, status);
    }
    return core::Ok();
  }

  std::string program_;
  std::chrono::seconds timeout_, interval_;
};

using Factory = std::function<Result<std::shared_ptr<ChallengeProvider>>()>;

const std::map<std::string, Factory>& Factories() {
  static const std::map<std::string, Factory> factories = {
      {"exec",
       []() -> Result<std::shared_ptr<ChallengeProvider>> {
         // Read on each creation, so a missing setting fails in NewDNSProviderByName, before a
         // challenge is started.
         const std::string program = Env("EXEC_PATH");
         if (program.empty()) return Failf("exec: some credentials information are missing: EXEC_PATH");
         return std::shared_ptr<ChallengeProvider>(std::make_shared<execProvider>(program));
       }},
  };
  return factories;
}

}  // namespace

Result<std::shared_ptr<ChallengeProvider>> NewDNSProviderByName(const std::string& name) {
  auto it = Factories().find(name);
  if (it == Factories().end()) return Failf("unrecognized DNS provider: {}", name);
  return it->second();
}

}  // namespace platform::acmeclient
