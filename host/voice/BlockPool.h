#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/voice/IZefCaptureDataHandler.h"

namespace ZefVoice {

// Hands out block buffers whose storage, shared-pointer bookkeeping included, comes back to the
// pool when the last holder lets go. Once enough buffers circulate, a stream makes its blocks
// without touching the heap. Returning goes through the pool's mutex, so a buffer is reused
// only after every reader has finished with it.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    static std::shared_ptr<BlockPool> create() { return std::shared_ptr<BlockPool>(new BlockPool()); }
    ~BlockPool();

    // A buffer of `bytes` bytes (contents unspecified).
    BlockPtr acquire(size_t bytes);

private:
    static constexpr size_t kChunkBytes = 256;  // room for any shared-pointer control block
    static constexpr size_t kKeep = 64;         // buffers and chunks kept for reuse

    template <class T>
    struct Alloc {
        using value_type = T;
        std::shared_ptr<BlockPool> pool;
        explicit Alloc(std::shared_ptr<BlockPool> p) : pool(std::move(p)) {}
        template <class U>
        Alloc(const Alloc<U>& other) : pool(other.pool) {}
        T* allocate(size_t n) { return static_cast<T*>(pool->allocChunk(n * sizeof(T))); }
        void deallocate(T* p, size_t n) { pool->freeChunk(p, n * sizeof(T)); }
        template <class U>
        bool operator==(const Alloc<U>& other) const { return pool == other.pool; }
        template <class U>
        bool operator!=(const Alloc<U>& other) const { return pool != other.pool; }
    };

    struct Return {
        std::shared_ptr<BlockPool> pool;
        void operator()(std::vector<char>* block) const { pool->giveBack(block); }
    };

    BlockPool();
    void* allocChunk(size_t bytes);
    void freeChunk(void* chunk, size_t bytes);
    void giveBack(std::vector<char>* block);

    std::mutex mutex_;
    std::vector<std::vector<char>*> blocks_;
    std::vector<void*> chunks_;
};

inline BlockPool::BlockPool() {
    blocks_.reserve(kKeep);
    chunks_.reserve(kKeep);
}

inline BlockPool::~BlockPool() {
    for (auto* b : blocks_) delete b;
    for (void* c : chunks_) ::operator delete(c);
}

inline BlockPtr BlockPool::acquire(size_t bytes) {
    std::vector<char>* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!blocks_.empty()) {
            block = blocks_.back();
            blocks_.pop_back();
        }
    }
    if (!block) block = new std::vector<char>();
    block->resize(bytes);
    auto self = shared_from_this();
    return BlockPtr(block, Return{self}, Alloc<char>(self));
}

inline void* BlockPool::allocChunk(size_t bytes) {
    if (bytes <= kChunkBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!chunks_.empty()) {
            void* c = chunks_.back();
            chunks_.pop_back();
            return c;
        }
    }
    return ::operator new(bytes < kChunkBytes ? kChunkBytes : bytes);
}

inline void BlockPool::freeChunk(void* chunk, size_t bytes) {
    if (bytes <= kChunkBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chunks_.size() < kKeep) {
            chunks_.push_back(chunk);
            return;
        }
    }
    ::operator delete(chunk);
}

inline void BlockPool::giveBack(std::vector<char>* block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.size() < kKeep) {
            blocks_.push_back(block);
            return;
        }
    }
    delete block;
}

}  // namespace ZefVoice
