#include "core/model/blocks.hpp"

#include "core/model/transfer.hpp"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <vector>

namespace tidewren::model {

namespace {

// Free blocks a pool keeps for reuse: enough for the chunks one transfer holds in flight;
// more are unmapped when let go. A received body: a content stream's capacity, the batch
// its writer is writing and the piece being filled. A file being read: the stream's
// capacity, the chunk waiting to enter it and the one being sent.
constexpr std::size_t pooled_body_blocks = content_stream_capacity + content_write_batch + 2;
constexpr std::size_t pooled_file_blocks = content_stream_capacity + 2;

// Blocks are mapped directly rather than taken from malloc: large pieces that come and go
// with transfers fragment the heap and stay resident after the transfer ends, while a
// mapping let go goes back to the system at once. Their pages are touched on first use.
// Under AddressSanitizer they come from the heap, which it checks.
#if defined(__SANITIZE_ADDRESS__)
std::byte* map_block(std::size_t size) {
    return new std::byte[size];
}

void unmap_block(std::byte* block, std::size_t) {
    delete[] block;
}
#else
std::byte* map_block(std::size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<std::byte*>(memory);
}

void unmap_block(std::byte* block, std::size_t size) {
    ::munmap(block, size);
}
#endif

class BlockPool {
public:
    BlockPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) { free_.reserve(keep); }

    std::shared_ptr<std::byte[]> take() {
        std::byte* block = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                block = free_.back();
                free_.pop_back();
            }
        }
        if (block == nullptr)
            block = map_block(size_);
        return std::shared_ptr<std::byte[]>(block, [this](std::byte* used) { give_back(used); });
    }

private:
    void give_back(std::byte* block) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < keep_) {
                free_.push_back(block);
                return;
            }
        }
        unmap_block(block, size_);
    }

    const std::size_t size_;
    const std::size_t keep_;
    std::mutex mutex_;
    std::vector<std::byte*> free_;
};

// Never destroyed: a block may be let go by a thread still running at exit.
BlockPool& body_pool() {
    static auto* instance = new BlockPool(block_size, pooled_body_blocks);
    return *instance;
}

BlockPool& file_pool() {
    static auto* instance = new BlockPool(file_read_reserve, pooled_file_blocks);
    return *instance;
}

}  // namespace

std::shared_ptr<std::byte[]> take_block() {
    return body_pool().take();
}

std::shared_ptr<std::byte[]> take_file_block() {
    return file_pool().take();
}

}  // namespace tidewren::model
