/*
 * Stores a payload as consecutive pieces, one record each, and joins them again by walking the
 * references. Nothing in a record tells its position, so the order of the reference list is the
 * order of the bytes and must be kept. Each operation returns at its first error.
 */
#include "pkg/config/chunker/chunker.h"

#include <algorithm>

namespace ombrix::config::chunker {

using platform::core::Error;
using platform::core::Failure;

Result<References> Chunker::Chunk(const Context& ctx, std::string_view data) const {
  References refs;
  // A size of 0 would never advance the offset, so anything below 1 counts as 1. With size 10, 25
  // bytes give pieces of 10, 10 and 5; empty data gives no references.
  const std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(size_, 1));
  for (std::size_t offset = 0; offset < data.size(); offset += size) {
    const std::string_view piece = data.substr(offset, std::min(size, data.size() - offset));
    auto id = store_->CreateConfig(ctx, {.Prefix = std::string(kChunkPrefix)}, std::string(piece));
    if (!id) return Failure(Error::Wrap("unable to create chunk", id.error()));
    api::ConfigReference ref;
    ref.set_config_id(*id);
    ref.set_type(api::ConfigReference::CONFIG);
    refs.push_back(std::move(ref));
  }
  return refs;
}

Status Chunker::CleanChunks(const Context& ctx, const References& references) const {
  for (const auto& ref : references) {
    if (auto st = store_->RemoveConfigByID(ctx, ref.config_id()); !st) {
      return Failure(Error::Wrap("unable to remove chunk", st.error()));
    }
  }
  return platform::core::Ok();
}

Result<std::string> Unchunker::UnChunk(const References& references) const {
  std::vector<api::Config> records;
  records.reserve(references.size());
  // Reading all records first gives the total, so the result is allocated once.
  std::size_t total = 0;
  for (const auto& ref : references) {
    auto record = configs_.Get(ref.config_id());
    if (!record) return Failure(Error::Wrap("unable to read chunk", record.error()));
    total += record->spec().data().size();
    records.push_back(std::move(*record));
  }
  std::string out;
  out.reserve(total);
  for (const auto& r : records) out += r.spec().data();
  return out;
}

}  // namespace ombrix::config::chunker
