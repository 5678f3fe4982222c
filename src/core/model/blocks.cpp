#include "core/model/blocks.hpp"

#include <mutex>
#include <vector>

namespace tidewren::model {

namespace {

class BlockPool {
public:
    std::byte* take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return new std::byte[block_size];  // default-initialised: no zero-fill
    }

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

private:
    std::mutex mutex_;
    std::vector<std::byte*> free_ = [] {
        std::vector<std::byte*> reserved;
        reserved.reserve(pooled_blocks);
        return reserved;
    }();
};

// Never destroyed: a block may be let go by a thread still running at exit.
BlockPool& pool() {
    static auto* instance = new BlockPool();
    return *instance;
}

}  // namespace

std::shared_ptr<std::byte[]> take_block() {
    auto& blocks = pool();
    return std::shared_ptr<std::byte[]>(blocks.take(), [&blocks](std::byte* block) { blocks.give_back(block); });
}

}  // namespace tidewren::model
