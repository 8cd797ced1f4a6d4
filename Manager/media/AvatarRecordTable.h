#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "host/framework/CallGate.h"

namespace ZefCore {

// A table from an integer key to an immutable record, read by many threads without a lock and
// changed by one writer at a time (the owner serialises its writers with a lock of its own).
//
// A change never touches a record another thread may be reading: it publishes a new record in
// the key's slot and retires the old one, which is freed only once every read that began before
// the change has ended. Reads run inside a Reader, a call of the table's CallGate, which costs no
// locked instruction and no write to memory other threads use; the writer side pays with the
// gate's waitForEarlierCalls(), once for a batch of retired records. Keys are never removed.
//
// The keys and record pointers sit in an open-addressing array (linear probing, at most three
// quarters full, so that it stays small in the cache); when it fills, a twice larger copy is
// published and the old array is retired like a record.
template <class Key, class Record>
class AvatarRecordTable {
    static_assert(std::is_integral<Key>::value, "integer keys");

public:
    // Holds off the freeing of whatever find() gives inside it. Keep it short: a writer's
    // reclaim() waits for the readers that began before it.
    class Reader {
    public:
        explicit Reader(const AvatarRecordTable& table) : scope_(table.gate_) {}

    private:
        Framework::CallGate::Scope scope_;
    };

    AvatarRecordTable() = default;
    // No reader may be left: frees every record, retired or not.
    ~AvatarRecordTable() {
        if (const Array* array = array_.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i <= array->mask; ++i) delete array->entries[i].record.load(std::memory_order_relaxed);
            delete array;
        }
        freeAll(retiredRecords_, retiredArrays_);
    }
    AvatarRecordTable(const AvatarRecordTable&) = delete;
    AvatarRecordTable& operator=(const AvatarRecordTable&) = delete;

    // The record of `key`, or null. Inside a Reader, or under the owner's writer lock (a writer
    // sees only current records, which nobody frees while it holds that lock).
    const Record* find(Key key) const {
        const Array* array = array_.load(std::memory_order_acquire);
        if (array == nullptr) return nullptr;
        for (size_t i = array->indexOf(key);; i = (i + 1) & array->mask) {
            const Entry& entry = array->entries[i];
            const Record* record = entry.record.load(std::memory_order_acquire);
            if (record == nullptr) return nullptr;
            if (entry.key.load(std::memory_order_relaxed) == key) return record;
        }
    }

    // Under the owner's writer lock: makes `record` the record of `key`. The record it replaces
    // is retired; the caller must not use a pointer to it afterwards.
    void put(Key key, std::unique_ptr<const Record> record) {
        const Array* array = array_.load(std::memory_order_relaxed);
        if (array != nullptr) {
            for (size_t i = array->indexOf(key);; i = (i + 1) & array->mask) {
                Entry& entry = array->entries[i];
                if (entry.record.load(std::memory_order_relaxed) == nullptr) break;
                if (entry.key.load(std::memory_order_relaxed) == key) {
                    retire(entry.record.exchange(record.release(), std::memory_order_acq_rel));
                    return;
                }
            }
        }
        if (array == nullptr || 4 * (count_ + 1) > 3 * (array->mask + 1)) array = grow(array);
        insert(*array, key, record.release());
        ++count_;
    }

    // With no lock held and outside every Reader of this thread: frees the retired records once
    // enough have gathered (or `all`), after the reads that may still see them have ended.
    void reclaim(bool all = false) {
        std::vector<const Record*> records;
        std::vector<const Array*> arrays;
        {
            std::lock_guard<std::mutex> lock(retiredMutex_);
            if (!all && retiredRecords_.size() + kArrayWeight * retiredArrays_.size() < kReclaimBatch) return;
            if (retiredRecords_.empty() && retiredArrays_.empty()) return;
            records.swap(retiredRecords_);
            arrays.swap(retiredArrays_);
        }
        gate_.waitForEarlierCalls();
        freeAll(records, arrays);
    }

private:
    // Retired records (an array counts as this many) gathered before a reclaim frees them.
    static constexpr size_t kReclaimBatch = 64;
    static constexpr size_t kArrayWeight = 16;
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

    // A twice larger copy of `old` (the first array when there is none), published; the old
    // array is retired. Readers still inside it see the same records.
    const Array* grow(const Array* old) {
        unsigned bits = kFirstBits;
        if (old != nullptr) bits = 64 - old->shift + 1;
        auto* array = new Array(bits);
        if (old != nullptr) {
            for (size_t i = 0; i <= old->mask; ++i) {
                const Record* record = old->entries[i].record.load(std::memory_order_relaxed);
                if (record != nullptr) insert(*array, old->entries[i].key.load(std::memory_order_relaxed), record);
            }
        }
        array_.store(array, std::memory_order_release);
        if (old != nullptr) {
            std::lock_guard<std::mutex> lock(retiredMutex_);
            retiredArrays_.push_back(old);
        }
        return array;
    }

    void retire(const Record* record) {
        if (record == nullptr) return;
        std::lock_guard<std::mutex> lock(retiredMutex_);
        retiredRecords_.push_back(record);
    }

    static void freeAll(std::vector<const Record*>& records, std::vector<const Array*>& arrays) {
        for (const Record* record : records) delete record;
        for (const Array* array : arrays) delete array;
        records.clear();
        arrays.clear();
    }

    mutable Framework::CallGate gate_;
    std::atomic<const Array*> array_{nullptr};
    // Keys held; the owner's writer lock guards it.
    size_t count_ = 0;
    std::mutex retiredMutex_;
    std::vector<const Record*> retiredRecords_;
    std::vector<const Array*> retiredArrays_;
};

}  // namespace ZefCore
