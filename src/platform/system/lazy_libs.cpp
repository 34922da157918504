#include "platform/system/lazy_libs_internal.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// The bindings table comes from the generated trampolines; a build that links the libraries
// directly has none, and Load then only opens the library.
extern "C" const lazylib::detail::Binding* virivu_lazy_bindings(int lib, int* count)
    __attribute__((weak, visibility("hidden")));

namespace lazylib {
namespace {

const char* const kFiles[kLibraryCount] = {"libjack.so.0", "libasound.so.2", "libfluidsynth.so.3",
                                           "libsndfile.so.1"};

std::atomic<bool> g_loaded[kLibraryCount];
std::mutex g_loading;

}  // namespace

const char* FileName(Library lib) { return kFiles[lib]; }

bool Load(Library lib, std::string* why) {
  if (lib < 0 || lib >= kLibraryCount) return false;
  if (g_loaded[lib].load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(g_loading);
  if (g_loaded[lib].load(std::memory_order_relaxed)) return true;
  // Kept open for the life of the process: the bound pointers refer into it. Global, as a linked
  // library would be, so that lookups by name (dlsym(RTLD_DEFAULT, ...)) find it and its
  // dependencies; the engine's trampolines are hidden and never interpose on them.
  void* handle = dlopen(kFiles[lib], RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    if (why) *why = std::string(kFiles[lib]) + " cannot be loaded (" + dlerror() + ")";
    return false;
  }
  int count = 0;
  const detail::Binding* bindings =
      virivu_lazy_bindings ? virivu_lazy_bindings(lib, &count) : nullptr;
  for (int i = 0; i < count; ++i) {
    void* fn = dlsym(handle, bindings[i].name);
    if (!fn) {
      if (why) *why = std::string(kFiles[lib]) + " has no function " + bindings[i].name;
      return false;
    }
    __atomic_store_n(bindings[i].slot, fn, __ATOMIC_RELEASE);
  }
  g_loaded[lib].store(true, std::memory_order_release);
  return true;
}

}  // namespace lazylib

// Called by a library's resolver when one of its trampolines runs before Load: loads it or ends
// the process (the call cannot be completed without the library).
extern "C" __attribute__((visibility("hidden"), used)) void virivu_lazy_load_or_die(int lib) {
  std::string why;
  if (lazylib::Load(static_cast<lazylib::Library>(lib), &why)) return;
  std::fprintf(stderr, "virivu: %s\n", why.c_str());
  std::abort();
}

#if defined(__x86_64__)
// One resolver a library. A trampoline enters with r11 pointing at its slot: save the argument
// registers (integer, vector and al for variadic calls), load the library, restore them and jump
// through the now bound slot, so the call goes on as if it had been direct.
#define VIRIVU_LAZY_RESOLVER(N)                               \
  asm(".text\n"                                               \
      ".globl virivu_lazy_resolve_" #N                        \
      "\n"                                                    \
      ".hidden virivu_lazy_resolve_" #N                       \
      "\n"                                                    \
      ".type virivu_lazy_resolve_" #N                         \
      ",@function\n"                                          \
      "virivu_lazy_resolve_" #N                               \
      ":\n"                                                   \
      "  endbr64\n"                                           \
      "  push %rbp\n  mov %rsp, %rbp\n"                       \
      "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n"  \
      "  push %r8\n  push %r9\n  push %rax\n  push %r11\n"    \
      "  sub $128, %rsp\n"                                    \
      "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n"   \
      "  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"  \
      "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n"  \
      "  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n" \
      "  mov $" #N                                            \
      ", %edi\n"                                              \
      "  call virivu_lazy_load_or_die\n"                      \
      "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n"   \
      "  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"  \
      "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n"  \
      "  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n" \
      "  add $128, %rsp\n"                                    \
      "  pop %r11\n  pop %rax\n  pop %r9\n  pop %r8\n"        \
      "  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"      \
      "  pop %rbp\n"                                          \
      "  jmp *(%r11)\n"                                       \
      ".size virivu_lazy_resolve_" #N ", .-virivu_lazy_resolve_" #N "\n")
VIRIVU_LAZY_RESOLVER(0);
VIRIVU_LAZY_RESOLVER(1);
VIRIVU_LAZY_RESOLVER(2);
VIRIVU_LAZY_RESOLVER(3);
#endif
