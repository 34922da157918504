/*
 * Serves memory from the C heap behind a fault injector: each allocating call first asks
 * ShouldFail, which counts the attempt and compares it with the armed number. CMemBlock resizes
 * through these calls and updates its own fields only once the new block exists, so a failed
 * resize loses nothing.
 */
#include "platform/system/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace sysmem {
namespace {
// 0: off; otherwise the attempt number (counted from arming) at which faults start.
std::atomic<long> g_failAt{0};
std::atomic<bool> g_failOnce{false};
std::atomic<long> g_attempts{0};
std::atomic<bool> g_fired{false};
}  // namespace

bool ShouldFail() {
  long n = ++g_attempts;
  long at = g_failAt.load(std::memory_order_relaxed);
  if (at == 0 || n < at) return false;
  // After FailNth(3) attempt 3 fails and 4 passes; after FailFrom(3) attempt 4 fails too.
  if (g_failOnce.load(std::memory_order_relaxed) && n != at) return false;
  g_fired = true;
  return true;
}

void* Alloc(std::size_t bytes) {
  if (ShouldFail()) return nullptr;
  // A size of zero asks for one byte, since calloc may answer zero with null, which callers read
  // as failure.
  return std::calloc(bytes ? bytes : 1, 1);
}

void* ReallocUninitialized(void* block, std::size_t newBytes) {
  if (ShouldFail()) return nullptr;
  return std::realloc(block, newBytes ? newBytes : 1);
}

void* Realloc(void* block, std::size_t oldBytes, std::size_t newBytes) {
  void* p = ReallocUninitialized(block, newBytes);
  // Growing from 100 to 160 bytes clears bytes 100 to 159; a shrink clears nothing.
  if (p && newBytes > oldBytes)
    std::memset(static_cast<char*>(p) + oldBytes, 0, newBytes - oldBytes);
  return p;
}

void* AllocUninitialized(std::size_t bytes) {
  if (ShouldFail()) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}

void Free(void* block) { std::free(block); }

std::size_t FreeBytes() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(size);
}

static void Arm(long n, bool once) {
  g_attempts = 0;
  g_fired = false;
  g_failOnce = once;
  g_failAt = n;
}

void FailNth(long n) { Arm(n, true); }
void FailFrom(long n) { Arm(n, false); }
void StopFailing() { Arm(0, false); }
long AttemptsSinceArmed() { return g_attempts; }
bool FaultWasInjected() { return g_fired; }

}  // namespace sysmem

int CMemBlock::Resize(std::size_t bytes) { return ResizeTo(bytes, true); }

int CMemBlock::ResizeUninitialized(std::size_t bytes) { return ResizeTo(bytes, false); }

int CMemBlock::ResizeTo(std::size_t bytes, bool zeroed) {
  // The pointer test lets Resize(0) on an empty block allocate, so Data() is non-null after
  // success.
  if (bytes == m_nBytes && m_pData) return 1;
  void* p = nullptr;
  if (zeroed)
    p = m_pData ? sysmem::Realloc(m_pData, m_nBytes, bytes) : sysmem::Alloc(bytes);
  else
    p = m_pData ? sysmem::ReallocUninitialized(m_pData, bytes) : sysmem::AllocUninitialized(bytes);
  if (!p) return 0;
  m_pData = p;
  m_nBytes = bytes;
  return 1;
}

void CMemBlock::Release() {
  sysmem::Free(m_pData);
  m_pData = nullptr;
  m_nBytes = 0;
}
