#include "platform/orchestration/tunnel/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace platform::orchestration::tunnel {
namespace {

// Threads that keep entering and leaving OpenSSL, as gRPC's do after main returns.
[[noreturn]] void ExitWhileThreadsUseOpenSSL() {
  KeepGrpcInitialized();
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      for (;;) {
        std::thread([] {
          unsigned char bytes[16];
          RAND_bytes(bytes, sizeof bytes);  // the thread's own random generator
          EVP_MD_CTX* digest = EVP_MD_CTX_new();
          EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
          EVP_MD_CTX_free(digest);
        }).join();
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::exit(0);
}

TEST(ProcessExit, ThreadsStillInOpenSSLDoNotCrashTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the fix about a third of such exits died of a signal; a handful of tries shows it.
  for (int attempt = 0; attempt < 12; ++attempt) {
    EXPECT_EXIT(ExitWhileThreadsUseOpenSSL(), ::testing::ExitedWithCode(0), "") << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace platform::orchestration::tunnel
