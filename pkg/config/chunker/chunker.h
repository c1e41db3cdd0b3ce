// A payload too large for one configuration record, cut into "chunk" records and put back
// together. The writer (controller) keeps the ordered reference list, which becomes the
// references of a service; the reader (proxy) reassembles the references of its task.
//
//   Chunker chunker(store, kChunkSize);
//   auto refs = chunker.Chunk(ctx, bytes);           // one record per 510,976 bytes
//   auto back = Unchunker(configs).UnChunk(*refs);   // on the proxy
//   chunker.CleanChunks(ctx, old_refs);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cluster/store.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"
#include "platform/orchestration/exec/exec.h"

namespace ombrix::config::chunker {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// The piece length of every chunker the system builds (499 KiB): records hold at most
// 511,999 bytes.
inline constexpr std::int64_t kChunkSize = 499 * 1024;
inline constexpr std::string_view kChunkPrefix = "chunk";

// Where chunk records are written; the cluster Store implements it.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::string> CreateConfig(const Context& ctx, const cluster::Annotation& annotation,
                                           std::string data) = 0;
  virtual Status RemoveConfigByID(const Context& ctx, const std::string& id) = 0;
};

// The cluster Store seen as a chunk Store.
class ClusterStore final : public Store {
 public:
  explicit ClusterStore(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Result<std::string> CreateConfig(const Context& ctx, const cluster::Annotation& annotation,
                                   std::string data) override {
    return store_->CreateConfig(ctx, annotation, std::move(data));
  }
  Status RemoveConfigByID(const Context& ctx, const std::string& id) override {
    return store_->RemoveConfigByID(ctx, id);
  }

 private:
  std::shared_ptr<cluster::Store> store_;
};

using References = std::vector<api::ConfigReference>;

// Immutable after construction; shared by several tasks at once.
class Chunker {
 public:
  Chunker(std::shared_ptr<Store> store, std::int64_t size) : store_(std::move(store)), size_(size) {}

  // One record per piece, in order. On a failure the records already written stay.
  Result<References> Chunk(const Context& ctx, std::string_view data) const;
  // Removes the records in order and stops at the first failure.
  Status CleanChunks(const Context& ctx, const References& references) const;

 private:
  std::shared_ptr<Store> store_;
  std::int64_t size_;
};

class Unchunker {
 public:
  explicit Unchunker(const platform::orchestration::exec::ConfigGetter& configs) : configs_(configs) {}
  Result<std::string> UnChunk(const References& references) const;

 private:
  const platform::orchestration::exec::ConfigGetter& configs_;
};

}  // namespace ombrix::config::chunker
