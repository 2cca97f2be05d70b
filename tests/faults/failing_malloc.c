/* A test-only allocator shim, loaded with LD_PRELOAD: malloc returns null for
 * every call made from the shared object whose path contains the text in
 * SPECKWELL_FAIL_MALLOC_IN, and behaves normally for everyone else. So a test
 * can make the plug-in's own allocation fail while the host around it keeps
 * working. With SPECKWELL_FAIL_MALLOC_FROM=N, every call for N bytes or more
 * fails, whoever makes it: a machine that has room for small blocks and not
 * for an image. With SPECKWELL_FAIL_THREADS_AFTER=N, pthread_create starts the
 * first N threads of the program's own (those that libraries start before
 * main are not counted) and then fails with EAGAIN, as it does when the
 * address space or the process limit runs out. Without these variables it
 * only forwards.
 *
 * Works in front of the address sanitizer's allocator as well (with
 * ASAN_OPTIONS=verify_asan_link_order=0): the real malloc is whatever comes
 * next in the search order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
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

typedef int (*MainFunction)(int, char**, char**);
static MainFunction real_main;
static atomic_int main_started;

static int CountedMain(int argc, char** argv, char** envp) {
  atomic_store(&main_started, 1);
  return real_main(argc, argv, envp);
}

/* Runs main through CountedMain, to know when the program's own code starts. */
__attribute__((visibility("default"))) int __libc_start_main(MainFunction main, int argc,
                                                             char** argv, void (*init)(void),
                                                             void (*fini)(void),
                                                             void (*rtld_fini)(void),
                                                             void* stack_end) {
  typedef int (*StartMain)(MainFunction, int, char**, void (*)(void), void (*)(void),
                           void (*)(void), void*);
  const StartMain real_start = (StartMain)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return real_start(CountedMain, argc, argv, init, fini, rtld_fini, stack_end);
}

static atomic_long threads_started;

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  static int (*real_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (real_create == NULL) {
    real_create = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(
        RTLD_NEXT, "pthread_create");
    if (real_create == NULL) return EAGAIN;
  }
  const char* after = getenv("SPECKWELL_FAIL_THREADS_AFTER");
  if (after != NULL && after[0] != '\0' && atomic_load(&main_started) &&
      atomic_fetch_add(&threads_started, 1) >= strtol(after, NULL, 10)) {
    return EAGAIN;
  }
  return real_create(thread, attr, start, arg);
}
