#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace tidewren::util {

/// A least-recently-used table of fixed capacity. Looking an entry up or inserting it
/// makes it the most recent; inserting a new key into a full table first evicts the least
/// recently used entry. Not synchronised: owners put it behind their own lock.
template <class Key, class Value>
class LruTable {
public:
    explicit LruTable(std::size_t capacity) : capacity_(capacity) {}

    /// The value of `key`, which becomes the most recent entry.
    Value* find(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    /// Sets `key` to `value` as the most recent entry.
    void insert(const Key& key, Value value) {
        if (auto* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        if (order_.size() >= capacity_ && !order_.empty()) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
    }

    void erase(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end())
            return;
        order_.erase(it->second);
        index_.erase(it);
    }

    bool contains(const Key& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return order_.size(); }

private:
    using Entry = std::pair<Key, Value>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recent first
    std::map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace tidewren::util
