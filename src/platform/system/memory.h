// Memory services: zero-initialised, growable blocks and the one allocation path that every
// allocation which may fail goes through, so that tests can make the n-th allocation fail.
#pragma once
#include <cstddef>
#include <new>
#include <utility>

namespace sysmem {

// Returns true when the allocation being made now must fail (an injected fault). Counts the
// allocation attempt either way.
bool ShouldFail();

// Zero-initialised allocation; null on failure or injected fault.
void* Alloc(std::size_t bytes);
// Grows or shrinks a block from Alloc; bytes beyond the old size are zero. On failure returns
// null and the old block is untouched.
void* Realloc(void* block, std::size_t oldBytes, std::size_t newBytes);
// As Alloc and Realloc, but the bytes they add are not zeroed: for owners that write every byte
// before they read it.
void* AllocUninitialized(std::size_t bytes);
void* ReallocUninitialized(void* block, std::size_t newBytes);
void Free(void* block);

// The system's free memory in bytes (physical pages not in use), as a hint for callers that
// report it; 0 when it cannot be had.
std::size_t FreeBytes();

// Fault injection. Attempts are counted from the call that arms the injector.
void FailNth(long n);   // only the n-th attempt from now fails (1 = the next one)
void FailFrom(long n);  // the n-th attempt from now and every later one fail
void StopFailing();
long AttemptsSinceArmed();  // attempts made since the last FailNth/FailFrom/StopFailing
bool FaultWasInjected();    // true once an armed fault has fired

}  // namespace sysmem

// `new (std::nothrow)` behind the fault injector: null when the allocation fails.
template <class T, class... Args>
T* SysNew(Args&&... args) {
  if (sysmem::ShouldFail()) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <class T>
T* SysNewArray(std::size_t n) {
  if (sysmem::ShouldFail()) return nullptr;
  return new (std::nothrow) T[n]();
}

// A block of moveable, zero-initialised memory. Lock and Unlock only count (the memory of a
// process never moves here); Resize keeps the contents and zeroes what it adds
// (ResizeUninitialized leaves it as it is).
class CMemBlock {
 public:
  CMemBlock() = default;
  ~CMemBlock() { sysmem::Free(m_pData); }
  CMemBlock(const CMemBlock&) = delete;
  CMemBlock& operator=(const CMemBlock&) = delete;

  // Nonzero on success; on failure the block keeps its size and contents.
  int Resize(std::size_t bytes);
  // As Resize, but the bytes it adds hold whatever they held: for owners that write every byte
  // before they read it.
  int ResizeUninitialized(std::size_t bytes);
  void Release();
  void Swap(CMemBlock& other) noexcept {
    std::swap(m_pData, other.m_pData);
    std::swap(m_nBytes, other.m_nBytes);
    std::swap(m_nLocks, other.m_nLocks);
  }

  void* Data() const { return m_pData; }
  std::size_t Size() const { return m_nBytes; }

  int PageLock() {
    ++m_nLocks;
    return 1;
  }
  void PageUnlock() {
    if (m_nLocks > 0) --m_nLocks;
  }
  int LockCount() const { return m_nLocks; }

 private:
  int ResizeTo(std::size_t bytes, bool zeroed);

  void* m_pData = nullptr;
  std::size_t m_nBytes = 0;
  int m_nLocks = 0;
};
