// Counts the heap calls of the process it is preloaded into (LD_PRELOAD), for the benchmark's
// allocations-per-request row. Every 50 ms a thread writes "<allocations> <frees>" to
// $BENCH_ALLOC_DIR/<pid>; forked children (nginx workers) start their own writer. glibc's
// __libc_* entry points do the work, so no lookup of the real functions is needed.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ullong allocs;
static atomic_ullong frees;
// Read once at load: nginx workers replace their environment before the writer runs.
static char dir[4000];

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}

void free(void* p) {
  atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  __libc_free(p);
}

void* memalign(size_t align, size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

static void* writer(void* arg) {
  (void)arg;
  if (dir[0] == 0) return NULL;
  char path[4096], tmp[4200], line[64];
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  const struct timespec pause = {0, 50 * 1000 * 1000};
  for (;;) {
    int len = snprintf(line, sizeof line, "%llu %llu\n", atomic_load(&allocs), atomic_load(&frees));
    FILE* f = fopen(tmp, "w");
    if (f != NULL) {
      fwrite(line, 1, (size_t)len, f);
      fclose(f);
      rename(tmp, path);
    }
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void start_writer(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, writer, NULL) == 0) pthread_detach(t);
}

static void in_child(void) {
  atomic_store(&allocs, 0);
  atomic_store(&frees, 0);
  start_writer();
}

__attribute__((constructor)) static void init(void) {
  const char* d = getenv("BENCH_ALLOC_DIR");
  if (d != NULL) snprintf(dir, sizeof dir, "%s", d);
  pthread_atfork(NULL, NULL, in_child);
  start_writer();
}
