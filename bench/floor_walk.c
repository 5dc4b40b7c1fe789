/* bench-floor DIR [THREADS]: the floor for a parallel walk of the tree below DIR, following links
 * to folders as the searches do; prints the number of entries listed. THREADS (default: one per
 * core) walk it unordered, each in a descriptor table of its own (unshare(CLONE_FILES)), so that
 * no two threads share the lock of one table.
 *
 * What it does is the least any walk of these trees must do: for every folder one open,
 * getdents64 until the listing ends, and close; an fstatat only for an entry the listing does not
 * type as a folder or a file (a link, DT_UNKNOWN), to learn whether it leads to a folder; and,
 * for the folders reached through a link, their identity (from that fstatat, or one fstat), so
 * that a folder is walked below links only once, as the search walks it. No name test, no
 * results, no order. A link to a folder above itself is walked once below the link (the search
 * walks it not at all): more than a walk must pay, only where a tree has such links.
 *
 * The fastest form tried: a thread lists a folder and opens each subfolder right away with
 * openat on the folder's descriptor (a one-name lookup), pushing it, with its path from DIR, onto
 * a deque of its own; it takes the newest back (depth first), so it holds only the descriptors of
 * the folders queued on it (at most 128, past which it queues paths alone). A thread without work
 * takes the oldest, shallowest folder of another thread's deque, so that hand-overs are few and
 * large; as descriptors do not cross tables, it reopens that folder by its path with openat on
 * DIR's descriptor (every table holds it: it is opened before the tables are split), and the
 * owner closes its own descriptor later. An idle thread spins about 50 microseconds before it
 * sleeps. Measured against the other forms: giving work away one folder at a time while walking
 * depth first on held descriptors took longer than the search itself on the bench tree; opening
 * every folder by its path from DIR measured within 4% of this on the bench, usr and wide trees
 * and 4% and 12% slower on deep and pnpm, and on the slow FUSE share made 4 lookups a folder
 * where this makes 1.7 to 2.3, and took 0.61 s against 0.41 s.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferBytes = 32 * 1024, kMaxThreads = 256, kSpins = 4000, kHeldPerThread = 128 };

/* A folder to walk: its path from DIR ("." for DIR itself). */
struct Work {
  char* path;
  /* The folder opened by the thread that listed it, in that thread's table; -1 for none. */
  int fd;
  /* Whether a link leads to it, and whether its identity has been checked for that already. */
  bool below_link;
  bool checked;
};

/* One thread's folders to walk: its owner takes from the back, others from the front. */
struct Deque {
  pthread_mutex_t lock;
  struct Work* items;
  size_t front;
  size_t back;
  size_t capacity;
  /* Descriptors of folders other threads took (and reopened by path), for the owner to close. */
  int* orphans;
  size_t orphan_count;
  size_t orphan_capacity;
};

struct Slot {
  dev_t dev;
  ino_t ino;
  bool full;
};

/* The identities of the folders walked below links, an open-addressing set under a lock. */
struct Identities {
  pthread_mutex_t lock;
  size_t used;
  size_t capacity; /* a power of two */
  struct Slot* slots;
};

struct Shared {
  int start_fd;
  size_t threads;
  struct Deque* deques;
  atomic_size_t queued;  /* folders in the deques */
  atomic_size_t pending; /* folders queued or being walked: the walk ends at 0 */
  atomic_size_t sleepers;
  pthread_mutex_t sleep_lock;
  pthread_cond_t wake;
  atomic_ulong entries;
  struct Identities identities;
};

struct Thread {
  struct Shared* shared;
  size_t index;
  char* buffer;
  unsigned long entries;
  size_t held; /* descriptors of queued folders open in its table */
};

static void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static void* checked_alloc(void* p) {
  if (p == NULL) {
    fputs("bench-floor: out of memory\n", stderr);
    exit(1);
  }
  return p;
}

static size_t slot_of(dev_t dev, ino_t ino, size_t capacity) {
  uint64_t h = (uint64_t)ino * 0x9E3779B97F4A7C15u ^ (uint64_t)dev;
  h ^= h >> 29;
  return (size_t)h & (capacity - 1);
}

/* Adds (dev, ino) to the set; false when it was there already. */
static bool first_visit(struct Identities* set, dev_t dev, ino_t ino) {
  pthread_mutex_lock(&set->lock);
  if (2 * (set->used + 1) > set->capacity) {
    const size_t capacity = set->capacity ? 2 * set->capacity : 1024;
    struct Slot* slots = checked_alloc(calloc(capacity, sizeof *slots));
    for (size_t i = 0; i < set->capacity; ++i) {
      if (!set->slots[i].full) continue;
      size_t at = slot_of(set->slots[i].dev, set->slots[i].ino, capacity);
      while (slots[at].full) at = (at + 1) & (capacity - 1);
      slots[at] = set->slots[i];
    }
    free(set->slots);
    set->slots = slots;
    set->capacity = capacity;
  }
  size_t at = slot_of(dev, ino, set->capacity);
  bool added = true;
  for (; set->slots[at].full; at = (at + 1) & (set->capacity - 1)) {
    if (set->slots[at].dev == dev && set->slots[at].ino == ino) {
      added = false;
      break;
    }
  }
  if (added) {
    set->slots[at] = (struct Slot){dev, ino, true};
    ++set->used;
  }
  pthread_mutex_unlock(&set->lock);
  return added;
}

static void push(struct Shared* shared, size_t owner, struct Work work) {
  struct Deque* deque = &shared->deques[owner];
  pthread_mutex_lock(&deque->lock);
  if (deque->back == deque->capacity) {
    if (deque->front > 0) {
      memmove(deque->items, deque->items + deque->front,
              (deque->back - deque->front) * sizeof *deque->items);
      deque->back -= deque->front;
      deque->front = 0;
    }
    if (deque->back == deque->capacity) {
      deque->capacity = deque->capacity ? 2 * deque->capacity : 256;
      deque->items = checked_alloc(realloc(deque->items, deque->capacity * sizeof *deque->items));
    }
  }
  deque->items[deque->back++] = work;
  pthread_mutex_unlock(&deque->lock);
  atomic_fetch_add(&shared->pending, 1);
  atomic_fetch_add(&shared->queued, 1);
  /* Seen as 0 only if a sleeper counted itself later, and then it sees this folder queued. */
  if (atomic_load(&shared->sleepers) > 0) {
    pthread_mutex_lock(&shared->sleep_lock);
    pthread_cond_signal(&shared->wake);
    pthread_mutex_unlock(&shared->sleep_lock);
  }
}

/* Takes a folder from the deque: the newest for its owner (who then also closes the descriptors
 * of what others took), the oldest for another thread, which gets it without a descriptor. */
static bool take_from(struct Thread* self, size_t from, struct Work* work) {
  struct Shared* shared = self->shared;
  struct Deque* deque = &shared->deques[from];
  const bool newest = from == self->index;
  pthread_mutex_lock(&deque->lock);
  if (newest) {
    for (size_t i = 0; i < deque->orphan_count; ++i) close(deque->orphans[i]);
    self->held -= deque->orphan_count;
    deque->orphan_count = 0;
  }
  const bool got = deque->front < deque->back;
  if (got) {
    *work = newest ? deque->items[--deque->back] : deque->items[deque->front++];
    if (deque->front == deque->back) deque->front = deque->back = 0;
    if (!newest && work->fd >= 0) {
      if (deque->orphan_count == deque->orphan_capacity) {
        deque->orphan_capacity = deque->orphan_capacity ? 2 * deque->orphan_capacity : 64;
        deque->orphans =
            checked_alloc(realloc(deque->orphans, deque->orphan_capacity * sizeof *deque->orphans));
      }
      deque->orphans[deque->orphan_count++] = work->fd;
      work->fd = -1;
    }
  }
  pthread_mutex_unlock(&deque->lock);
  if (got) atomic_fetch_sub(&shared->queued, 1);
  return got;
}

/* Waits for a folder to walk; false once every folder has been walked. */
static bool take(struct Thread* self, struct Work* work) {
  struct Shared* shared = self->shared;
  if (take_from(self, self->index, work)) return true;
  for (;;) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (atomic_load_explicit(&shared->queued, memory_order_relaxed) > 0) {
        for (size_t i = 1; i <= shared->threads; ++i) {
          if (take_from(self, (self->index + i) % shared->threads, work)) return true;
        }
      }
      if (atomic_load_explicit(&shared->pending, memory_order_relaxed) == 0) return false;
      cpu_relax();
    }
    pthread_mutex_lock(&shared->sleep_lock);
    atomic_fetch_add(&shared->sleepers, 1);
    while (atomic_load(&shared->queued) == 0 && atomic_load(&shared->pending) > 0) {
      pthread_cond_wait(&shared->wake, &shared->sleep_lock);
    }
    atomic_fetch_sub(&shared->sleepers, 1);
    pthread_mutex_unlock(&shared->sleep_lock);
    if (atomic_load(&shared->pending) == 0) return false;
  }
}

static void finish(struct Shared* shared) {
  if (atomic_fetch_sub(&shared->pending, 1) == 1) {
    pthread_mutex_lock(&shared->sleep_lock);
    pthread_cond_broadcast(&shared->wake);
    pthread_mutex_unlock(&shared->sleep_lock);
  }
}

static char* joined(const char* parent, size_t parent_length, const char* name) {
  const size_t name_length = strlen(name);
  char* path = checked_alloc(malloc(parent_length + 1 + name_length + 1));
  memcpy(path, parent, parent_length);
  path[parent_length] = '/';
  memcpy(path + parent_length + 1, name, name_length + 1);
  return path;
}

/* Lists one folder, queueing its subfolders. */
static void walk(struct Thread* self, struct Work work) {
  struct Shared* shared = self->shared;
  int dir_fd = work.fd;
  if (dir_fd >= 0) {
    --self->held;
  } else {
    dir_fd = openat(shared->start_fd, work.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
  }
  if (work.below_link && !work.checked) {
    struct stat st;
    if (fstat(dir_fd, &st) != 0 || !first_visit(&shared->identities, st.st_dev, st.st_ino)) {
      close(dir_fd);
      return;
    }
  }
  const size_t path_length = strlen(work.path);
  for (;;) {
    const ssize_t got = getdents64(dir_fd, self->buffer, kBufferBytes);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* entry = (const struct dirent64*)(self->buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ++self->entries;
      bool below_link = work.below_link;
      bool checked = false;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        below_link = below_link || entry->d_type == DT_LNK;
        if (below_link) {
          if (!first_visit(&shared->identities, st.st_dev, st.st_ino)) continue;
          checked = true;
        }
      } else if (entry->d_type != DT_DIR) {
        continue;
      }
      /* Opened now, by one name from the folder at hand; by its path only if another thread
       * takes it, or past this thread's share of descriptors. */
      int fd = -1;
      if (self->held < kHeldPerThread) {
        fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
          ++self->held;
        } else if (errno != EMFILE && errno != ENFILE) {
          continue;
        }
      }
      push(shared, self->index,
           (struct Work){joined(work.path, path_length, name), fd, below_link, checked});
    }
  }
  close(dir_fd);
}

static void serve(struct Thread* self) {
  self->buffer = checked_alloc(malloc(kBufferBytes));
  struct Work work;
  while (take(self, &work)) {
    walk(self, work);
    free(work.path);
    finish(self->shared);
  }
  atomic_fetch_add(&self->shared->entries, self->entries);
  free(self->buffer);
}

static void* helper(void* arg) {
  /* A table of its own, a copy of the process's: it holds DIR's descriptor. */
  if (unshare(CLONE_FILES) != 0) perror("bench-floor: unshare(CLONE_FILES)");
  serve(arg);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fputs("usage: bench-floor DIR [THREADS]\n", stderr);
    return 2;
  }
  const long threads = argc > 2 ? strtol(argv[2], NULL, 10) : sysconf(_SC_NPROCESSORS_ONLN);
  if (threads < 1 || threads > kMaxThreads) {
    fprintf(stderr, "bench-floor: THREADS must be 1 to %d\n", kMaxThreads);
    return 2;
  }
  struct Shared shared = {.threads = (size_t)threads,
                          .sleep_lock = PTHREAD_MUTEX_INITIALIZER,
                          .wake = PTHREAD_COND_INITIALIZER,
                          .identities = {.lock = PTHREAD_MUTEX_INITIALIZER}};
  shared.start_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shared.start_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  shared.deques = checked_alloc(calloc((size_t)threads, sizeof *shared.deques));
  struct Thread* team = checked_alloc(calloc((size_t)threads, sizeof *team));
  for (long i = 0; i < threads; ++i) {
    pthread_mutex_init(&shared.deques[i].lock, NULL);
    team[i].shared = &shared;
    team[i].index = (size_t)i;
  }
  push(&shared, 0, (struct Work){checked_alloc(strdup(".")), -1, false, false});
  pthread_t ids[kMaxThreads];
  long started = 1;
  for (; started < threads; ++started) {
    const int error = pthread_create(&ids[started], NULL, helper, &team[started]);
    if (error != 0) {
      fprintf(stderr, "bench-floor: pthread_create: %s\n", strerror(error));
      break;
    }
  }
  /* With fewer threads than asked, the deques of the missing ones stay empty. */
  serve(&team[0]);
  for (long i = 1; i < started; ++i) pthread_join(ids[i], NULL);
  printf("%lu\n", atomic_load(&shared.entries));
  for (long i = 0; i < threads; ++i) {
    free(shared.deques[i].items);
    free(shared.deques[i].orphans);
  }
  free(shared.deques);
  free(team);
  return 0;
}
