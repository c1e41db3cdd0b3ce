// The memory functions that the HTTP/2 sessions give nghttp2: its per-stream and per-frame
// objects (streams, outbound items, header buffers) come from per-thread lists of blocks of a
// few size classes (platform::core's BlockAllocator lists) instead of one malloc and free each.
//
//   nghttp2_session_server_new3(&session, callbacks, user_data, options, PooledH2Memory());
//
// nghttp2's free gets no size, so each block starts with a 16-byte header with its size.
// Any thread may free a block (it joins that thread's list); a session lives on one loop anyway.
// The package's own sessions use it, so the header includes nghttp2's.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace platform::http {

// The memory functions; the structure is constant and lives as long as the process.
nghttp2_mem* PooledH2Memory();

namespace internal {

// The functions behind PooledH2Memory, for the tests: malloc, free, calloc and realloc with the
// C library's contracts (free and realloc take null; realloc keeps the old contents up to the
// smaller size; calloc zeroes).
void* H2Malloc(std::size_t size);
void H2Free(void* p);
void* H2Calloc(std::size_t count, std::size_t size);
void* H2Realloc(void* p, std::size_t size);

}  // namespace internal

}  // namespace platform::http
