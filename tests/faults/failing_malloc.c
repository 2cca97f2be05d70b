/* A test-only allocator shim, loaded with LD_PRELOAD: malloc returns null for
 * every call made from the shared object whose path contains the text in
 * SPECKWELL_FAIL_MALLOC_IN, and behaves normally for everyone else. So a test
 * can make the plug-in's own allocation fail while the host around it keeps
 * working. With SPECKWELL_FAIL_MALLOC_FROM=N, every call for N bytes or more
 * fails, whoever makes it: a machine that has room for small blocks and not
 * for an image. Without either variable it only forwards.
 *
 * Works in front of the address sanitizer's allocator as well (with
 * ASAN_OPTIONS=verify_asan_link_order=0): the real malloc is whatever comes
 * next in the search order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static void* (*real_malloc)(size_t);
static void (*real_free)(void*);
static atomic_long failed_count;

/* The loader may allocate while the real functions are being looked up; those
 * few bytes come from here and are never given back. */
static _Alignas(16) unsigned char bootstrap[4096];
static size_t bootstrap_used;
static _Thread_local int resolving;

static void* BootstrapAlloc(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (bootstrap_used + size > sizeof bootstrap) return NULL;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += size;
  return p;
}

static int Resolve(void) {
  if (real_malloc != NULL && real_free != NULL) return 1;
  resolving = 1;
  real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  resolving = 0;
  return real_malloc != NULL && real_free != NULL;
}

/* How many allocations this shim has refused; found by the test's child with dlsym. */
__attribute__((visibility("default"))) long speckwell_failed_mallocs(void) {
  return atomic_load(&failed_count);
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
  if (resolving || !Resolve()) return BootstrapAlloc(size);
  const char* from = getenv("SPECKWELL_FAIL_MALLOC_FROM");
  if (from != NULL && from[0] != '\0' && size >= (size_t)strtoull(from, NULL, 10)) {
    atomic_fetch_add(&failed_count, 1);
    errno = ENOMEM;
    return NULL;
  }
  const char* target = getenv("SPECKWELL_FAIL_MALLOC_IN");
  if (target != NULL && target[0] != '\0') {
    Dl_info info;
    if (dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != NULL &&
        strstr(info.dli_fname, target) != NULL) {
      atomic_fetch_add(&failed_count, 1);
      errno = ENOMEM;
      return NULL;
    }
  }
  return real_malloc(size);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (p == NULL) return;
  if ((unsigned char*)p >= bootstrap && (unsigned char*)p < bootstrap + sizeof bootstrap) return;
  if (!Resolve()) return;
  real_free(p);
}
