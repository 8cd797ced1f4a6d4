#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace ZefCore {

// A table from an integer key to a record, read by many threads without a lock or any write,
// and changed by one writer at a time (the owner serialises its writers with a lock of its own).
//
// The table holds pointers only: a change publishes another record in the key's entry, and the
// owner keeps every record it ever published alive as long as the table (records are immutable
// and kept once each, so that stays bounded by the distinct records). A reader therefore never
// meets a freed record, and needs no gate, reference count or lock. Keys are never removed.
//
// The keys and record pointers sit in an open-addressing array (linear probing, at most three
// quarters full, so that it stays small in the cache); when it fills, a twice larger copy is
// published. Earlier arrays stay until the table goes, since a reader may still be inside one:
// together they are smaller than the current one.
template <class Key, class Record>
class AvatarRecordTable {
    static_assert(std::is_integral<Key>::value, "integer keys");

public:
    AvatarRecordTable() = default;
    AvatarRecordTable(const AvatarRecordTable&) = delete;
    AvatarRecordTable& operator=(const AvatarRecordTable&) = delete;

    // The record of `key`, or null. Any thread.
    const Record* find(Key key) const {
        const Array* array = current_.load(std::memory_order_acquire);
        if (array == nullptr) return nullptr;
        for (size_t i = array->indexOf(key);; i = (i + 1) & array->mask) {
            const Entry& entry = array->entries[i];
            const Record* record = entry.record.load(std::memory_order_acquire);
            if (record == nullptr) return nullptr;
            if (entry.key.load(std::memory_order_relaxed) == key) return record;
        }
    }

    // Under the owner's writer lock: makes `record` (kept alive by the owner) the record of `key`.
    void put(Key key, const Record* record) {
        const Array* array = current_.load(std::memory_order_relaxed);
        if (array != nullptr) {
            for (size_t i = array->indexOf(key);; i = (i + 1) & array->mask) {
                Entry& entry = array->entries[i];
                if (entry.record.load(std::memory_order_relaxed) == nullptr) break;
                if (entry.key.load(std::memory_order_relaxed) == key) {
                    entry.record.store(record, std::memory_order_release);
                    return;
                }
            }
        }
        if (array == nullptr || 4 * (count_ + 1) > 3 * (array->mask + 1)) array = grow(array);
        insert(*array, key, record);
        ++count_;
    }

private:
    static constexpr unsigned kFirstBits = 6;

    // A key and its record side by side, so that a read reaches the record with one load. An
    // entry is filled once (key first, then the record that marks it used) and only its record
    // changes afterwards.
    struct Entry {
        std::atomic<Key> key{0};
        std::atomic<const Record*> record{nullptr};
    };

    struct Array {
        explicit Array(unsigned bits) : shift(64 - bits), mask((size_t{1} << bits) - 1), entries(new Entry[mask + 1]) {}
        // Fibonacci hashing: the high bits of the product spread keys that differ in any bit.
        size_t indexOf(Key key) const {
            return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
        }
        const unsigned shift;
        const size_t mask;
        const std::unique_ptr<Entry[]> entries;
    };

    static void insert(const Array& array, Key key, const Record* record) {
        size_t i = array.indexOf(key);
        while (array.entries[i].record.load(std::memory_order_relaxed) != nullptr) i = (i + 1) & array.mask;
        array.entries[i].key.store(key, std::memory_order_relaxed);
        // Release: a reader that finds the record sees the key beside it.
        array.entries[i].record.store(record, std::memory_order_release);
    }

    // A twice larger copy of `old` (the first array when there is none), published.
    const Array* grow(const Array* old) {
        const unsigned bits = old == nullptr ? kFirstBits : 64 - old->shift + 1;
        arrays_.push_back(std::make_unique<const Array>(bits));
        const Array* array = arrays_.back().get();
        if (old != nullptr) {
            for (size_t i = 0; i <= old->mask; ++i) {
                const Record* record = old->entries[i].record.load(std::memory_order_relaxed);
                if (record != nullptr) insert(*array, old->entries[i].key.load(std::memory_order_relaxed), record);
            }
        }
        current_.store(array, std::memory_order_release);
        return array;
    }

    std::atomic<const Array*> current_{nullptr};
    // Under the owner's writer lock: the keys held, and every array made, the current one last.
    size_t count_ = 0;
    std::vector<std::unique_ptr<const Array>> arrays_;
};

}  // namespace ZefCore
