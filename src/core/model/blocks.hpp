#pragma once
// The blocks received and sent bytes are read into. A block comes from a small
// process-wide pool and goes back to it when its last owner (a Chunk viewing it) lets go,
// so a transfer reuses a few blocks instead of allocating, and the kernel zero-filling,
// fresh memory for every read. A block's bytes are not initialised.

#include <cstddef>
#include <memory>

namespace tidewren::model {

/// The size of a block: what one read of a request body or of a file fills at most.
inline constexpr std::size_t block_size = 256 * 1024;

/// Free blocks the pool keeps for reuse; more than this are freed when let go.
inline constexpr std::size_t pooled_blocks = 32;

/// A block of block_size bytes with unspecified content, shared by the chunks that view it.
std::shared_ptr<std::byte[]> take_block();

}  // namespace tidewren::model
