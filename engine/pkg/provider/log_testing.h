// For provider tests: installs a debug-level process logger that writes into memory for the
// lifetime of the object, and finds the lines written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/log/log.h"

namespace engine::provider::testing {

class ProviderLogCapture {
 public:
  ProviderLogCapture() : saved_(log::WithoutContext()), sink_(std::make_shared<log::MemorySink>()) {
    log::SetLogger(log::Logger::New({.level = log::Level::kDebug, .sink = sink_, .timestamps = false}));
  }
  ~ProviderLogCapture() { log::SetLogger(saved_); }
  ProviderLogCapture(const ProviderLogCapture&) = delete;
  ProviderLogCapture& operator=(const ProviderLogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view text) const { return !Matching(text).empty(); }
  void Clear() { sink_->Clear(); }

 private:
  log::Logger saved_;
  std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace engine::provider::testing
