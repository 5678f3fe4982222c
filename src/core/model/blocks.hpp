#pragma once
// The blocks received and sent bytes are read into. A block comes from a small
// process-wide pool and goes back to it when its last owner (a Chunk viewing it) lets go,
// so a transfer reuses a few blocks instead of allocating, and the kernel zero-filling,
// fresh memory for every read. A block's bytes are not initialised.

#include <cstddef>
#include <memory>

namespace tidewren::model {

/// The size of a block a request body is read into: what one piece of a body holds at most.
inline constexpr std::size_t block_size = 256 * 1024;

/// Reads into less room than this would split TLS records: a reader whose block has less
/// room left hands it on as it is and reads on into a fresh one.
inline constexpr std::size_t min_read_room = 16 * 1024;

/// A block of block_size bytes with unspecified content, shared by the chunks that view it.
std::shared_ptr<std::byte[]> take_block();

/// A block of `file_read_reserve` bytes (the file reader's read size), from a pool of its own.
std::shared_ptr<std::byte[]> take_file_block();

}  // namespace tidewren::model
