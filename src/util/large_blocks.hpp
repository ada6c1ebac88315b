// How freed large blocks go back to the system.
//
// glibc's malloc serves a block of at least its mmap threshold with a mapping
// of its own, unmapped when the block is freed; smaller blocks come from its
// arenas, which keep freed memory for later use (malloc_trim cannot take back
// the top of a thread's heap, where such blocks lie). The threshold starts at
// 128 KiB but rises to the size of every larger mapped block freed, up to
// 32 MiB: after one 30 MB tile body, the next ones come from the arenas, and
// a burst of slow clients of large misses left hundreds of MiB resident once
// they had gone.
//
// Leans on glibc: mallopt(M_MMAP_THRESHOLD) fixes the threshold and turns its
// rising off. Where another allocator stands in for glibc's (AddressSanitizer's,
// whose mallopt does nothing, or one preloaded), the setting has no effect and
// nothing else changes: every answer, every budget and every limit stays the
// same; only freed large blocks may stay with that allocator, so the process
// keeps more memory after a burst. No code depends on which of the two it is.
// (tests/unit/upstream/http_client_test.cpp checks, in a build without
// AddressSanitizer, that a freed large body is unmapped; the sanitized tests
// run with the setting ignored.)
#pragma once

#include <cstddef>

namespace gravlin {

// Blocks of at least this many bytes are each a mapping of their own.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Fixes glibc's mmap threshold at kLargeBlockBytes for the rest of the
// process. Safe to call from any thread, any number of times: only the first
// call acts.
void map_large_blocks_apart();

}  // namespace gravlin
