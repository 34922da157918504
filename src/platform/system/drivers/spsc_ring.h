// Fixed-capacity single-producer, single-consumer rings for the real drivers: storage is taken
// once (Init, from the application thread) and then neither side allocates, locks or waits.
// The producer only stores the write index, the consumer only the read index.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/system/memory.h"

namespace sysmidi::detail {

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SpscRing() = default;
  ~SpscRing() { sysmem::Free(m_pItems); }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // capacity is rounded up to a power of two. False when the memory cannot be had.
  bool Init(std::size_t capacity) {
    std::size_t n = 2;
    while (n < capacity) n <<= 1;
    m_pItems = static_cast<T*>(sysmem::Alloc(n * sizeof(T)));
    if (!m_pItems) return false;
    m_mask = n - 1;
    return true;
  }
  bool Ready() const { return m_pItems != nullptr; }

  // Producer.
  bool Push(const T& item) {
    std::size_t w = m_write.load(std::memory_order_relaxed);
    if (w - m_read.load(std::memory_order_acquire) > m_mask) return false;
    m_pItems[w & m_mask] = item;
    m_write.store(w + 1, std::memory_order_release);
    return true;
  }

  // Consumer: the oldest item, or null; it stays until Pop.
  T* Front() {
    std::size_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return nullptr;
    return &m_pItems[r & m_mask];
  }
  void Pop() {
    m_read.store(m_read.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  bool Empty() const {
    return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
  }
  // Empties the ring; only while neither side uses it.
  void Clear() {
    m_read.store(0, std::memory_order_relaxed);
    m_write.store(0, std::memory_order_relaxed);
  }

 private:
  T* m_pItems = nullptr;
  std::size_t m_mask = 0;
  alignas(64) std::atomic<std::size_t> m_write{0};
  alignas(64) std::atomic<std::size_t> m_read{0};
};

// Variable-length records of bytes: each Write is one record, read back whole.
class SpscRecordRing {
 public:
  SpscRecordRing() = default;
  ~SpscRecordRing() { sysmem::Free(m_pBytes); }
  SpscRecordRing(const SpscRecordRing&) = delete;
  SpscRecordRing& operator=(const SpscRecordRing&) = delete;

  bool Ready() const { return m_pBytes != nullptr; }
  // Empties the ring; only while neither side uses it.
  void Clear() {
    m_read.store(0, std::memory_order_relaxed);
    m_write.store(0, std::memory_order_relaxed);
  }

  bool Init(std::size_t bytes) {
    std::size_t n = 64;
    while (n < bytes) n <<= 1;
    m_pBytes = static_cast<unsigned char*>(sysmem::Alloc(n));
    if (!m_pBytes) return false;
    m_mask = n - 1;
    return true;
  }

  // Producer: a record of a fixed head and n bytes; false (nothing written) when it does not fit.
  template <class Head>
  bool Write(const Head& head, const void* data, std::uint32_t n) {
    static_assert(std::is_trivially_copyable_v<Head>);
    std::size_t need = sizeof(std::uint32_t) + sizeof(Head) + n;
    std::size_t w = m_write.load(std::memory_order_relaxed);
    std::size_t free = m_mask + 1 - (w - m_read.load(std::memory_order_acquire));
    if (!m_pBytes || need > free) return false;
    std::uint32_t len = n;
    Copy(w, &len, sizeof len);
    Copy(w + sizeof len, &head, sizeof head);
    Copy(w + sizeof len + sizeof head, data, n);
    m_write.store(w + need, std::memory_order_release);
    return true;
  }

  // Producer: bytes free for records (each takes 4 + sizeof(Head) + its length).
  std::size_t Free() const {
    if (!m_pBytes) return 0;
    return m_mask + 1 -
           (m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
  }

  // Consumer: the head of the oldest record without taking it; false when empty.
  template <class Head>
  bool PeekHead(Head* head) const {
    std::size_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return false;
    Fetch(r + sizeof(std::uint32_t), head, sizeof *head);
    return true;
  }

  // Consumer: reads the oldest record into head and out (up to max bytes; the rest of a longer
  // record is skipped) and returns its length in *n. False when empty.
  template <class Head>
  bool Read(Head* head, void* out, std::uint32_t max, std::uint32_t* n) {
    std::size_t r = m_read.load(std::memory_order_relaxed);
    if (r == m_write.load(std::memory_order_acquire)) return false;
    std::uint32_t len;
    Fetch(r, &len, sizeof len);
    Fetch(r + sizeof len, head, sizeof *head);
    Fetch(r + sizeof len + sizeof *head, out, len < max ? len : max);
    *n = len;
    m_read.store(r + sizeof len + sizeof *head + len, std::memory_order_release);
    return true;
  }

 private:
  void Copy(std::size_t at, const void* src, std::size_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < n;) {
      std::size_t pos = (at + i) & m_mask;
      std::size_t run = m_mask + 1 - pos;
      if (run > n - i) run = n - i;
      std::memcpy(m_pBytes + pos, s + i, run);
      i += run;
    }
  }
  void Fetch(std::size_t at, void* dst, std::size_t n) const {
    auto* d = static_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < n;) {
      std::size_t pos = (at + i) & m_mask;
      std::size_t run = m_mask + 1 - pos;
      if (run > n - i) run = n - i;
      std::memcpy(d + i, m_pBytes + pos, run);
      i += run;
    }
  }

  unsigned char* m_pBytes = nullptr;
  std::size_t m_mask = 0;
  alignas(64) std::atomic<std::size_t> m_write{0};
  alignas(64) std::atomic<std::size_t> m_read{0};
};

}  // namespace sysmidi::detail
