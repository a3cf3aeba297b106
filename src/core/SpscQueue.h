#pragma once
// A bounded queue between exactly one producing thread and one consuming thread, without locks or
// allocation after construction: each side owns one counter and reads the other's with acquire
// ordering. A full queue refuses the new element (the producer counts it); an empty one yields
// nothing. Successive producers (or consumers) on different threads are fine when something else
// orders them, such as a thread being joined before the next one starts.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace quaverly {

template <typename T, std::size_t Capacity>
class SpscQueue {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    // Producer side.
    bool tryPush(const T& value) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= Capacity) return false;
        items_[tail & (Capacity - 1)] = value;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: the oldest element, or null when empty. It stays valid until pop().
    const T* front() const noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return nullptr;
        return &items_[head & (Capacity - 1)];
    }
    void pop() noexcept { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Either side; a snapshot.
    std::size_t size() const noexcept {
        return std::size_t(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
    }
    static constexpr std::size_t capacity() { return Capacity; }

private:
    static constexpr std::size_t line = 64;
    alignas(line) std::atomic<std::uint64_t> head_{0};
    alignas(line) std::atomic<std::uint64_t> tail_{0};
    alignas(line) std::array<T, Capacity> items_{};
};

}  // namespace quaverly
