#include "core/model/blocks.hpp"

#include "core/model/transfer.hpp"

#include <mutex>
#include <vector>

namespace tidewren::model {

namespace {

// Free blocks a pool keeps for reuse: enough for the chunks one transfer holds in flight
// (a content stream's capacity and the piece being filled); more are freed when let go.
constexpr std::size_t pooled_blocks = content_stream_capacity + 2;

class BlockPool {
public:
    explicit BlockPool(std::size_t size) : size_(size) { free_.reserve(pooled_blocks); }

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
            block = new std::byte[size_];  // default-initialised: no zero-fill
        return std::shared_ptr<std::byte[]>(block, [this](std::byte* used) { give_back(used); });
    }

private:
    void give_back(std::byte* block) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < pooled_blocks) {
                free_.push_back(block);
                return;
            }
        }
        delete[] block;
    }

    const std::size_t size_;
    std::mutex mutex_;
    std::vector<std::byte*> free_;
};

// Never destroyed: a block may be let go by a thread still running at exit.
BlockPool& body_pool() {
    static auto* instance = new BlockPool(block_size);
    return *instance;
}

BlockPool& file_pool() {
    static auto* instance = new BlockPool(file_read_reserve);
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
