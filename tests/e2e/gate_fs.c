/* gate-fs MOUNTPOINT: a read-only FUSE file system whose folders cannot be listed until the test
 * that mounted it opens the gate with SIGUSR1, so that a search of them is busy for exactly as
 * long as the test wants, on a quiet machine and on a loaded one alike. Runs in the foreground
 * until unmounted.
 *
 *   /                      listed at once: finite, endless
 *   /finite                after the gate opens: released.txt
 *   /endless               after the gate opens: folders d0..d9 and a file f.txt in every
 *                          folder down to a depth of 6, and 10,000 files f00000.txt.. in each
 *                          folder at the bottom: ten billion entries, a walk that does not end
 *                          while a test runs, each listing answered at once.
 *
 * Only listings wait at the gate; looking up and asking about an entry is answered at once, so
 * the program can check the folder before it lists it.
 *
 *   /held                  not listed: reads as the number of listings waiting at the gate now.
 *                          A listing counts from when this file system has taken the request:
 *                          from then on the kernel waits for the answer, whatever signal the
 *                          listing process gets (before, a kill ends the listing at once). A
 *                          second listing of a folder already held was seen to wait in the
 *                          kernel, before this file system took it. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

enum { kFanOut = 10, kDepth = 6, kBottomFiles = 10000 };

static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_opened = PTHREAD_COND_INITIALIZER;
static bool gate_open = false;
static unsigned held_listings = 0; /* waiting in wait_at_gate; guarded by gate_lock */

/* Waits for SIGUSR1 (blocked in every thread, so only this one takes it) and opens the gate. */
static void* gate_keeper(void* unused) {
  (void)unused;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  pthread_mutex_lock(&gate_lock);
  gate_open = true;
  pthread_cond_broadcast(&gate_opened);
  pthread_mutex_unlock(&gate_lock);
  return NULL;
}

static void wait_at_gate(void) {
  pthread_mutex_lock(&gate_lock);
  ++held_listings;
  while (!gate_open) pthread_cond_wait(&gate_opened, &gate_lock);
  --held_listings;
  pthread_mutex_unlock(&gate_lock);
}

enum Kind { kMissing, kFolder, kFile, kHeldCount };

/* What `path` names, and for a folder below /endless its depth there (0 for /endless). */
static enum Kind classify(const char* path, int* depth) {
  *depth = -1;
  if (strcmp(path, "/") == 0 || strcmp(path, "/finite") == 0) return kFolder;
  if (strcmp(path, "/finite/released.txt") == 0) return kFile;
  if (strcmp(path, "/held") == 0) return kHeldCount;
  if (strncmp(path, "/endless", 8) != 0 || (path[8] != '\0' && path[8] != '/')) return kMissing;
  const char* rest = path + 8;
  int level = 0;
  while (*rest == '/') {
    const char* name = rest + 1;
    const char* end = strchr(name, '/');
    size_t length = end ? (size_t)(end - name) : strlen(name);
    if (length == 2 && name[0] == 'd' && name[1] >= '0' && name[1] <= '9' && level < kDepth) {
      ++level;
      rest = name + 2;
      continue;
    }
    if (end != NULL) return kMissing; /* only folders have entries below them */
    if (level < kDepth) return strcmp(name, "f.txt") == 0 ? kFile : kMissing;
    unsigned number = 0;
    if (sscanf(name, "f%5u.txt", &number) == 1 && strlen(name) == 10 && number < kBottomFiles)
      return kFile;
    return kMissing;
  }
  *depth = level;
  return kFolder;
}

static int gate_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  int depth = 0;
  memset(st, 0, sizeof *st);
  switch (classify(path, &depth)) {
    case kFolder:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case kFile:
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      return 0;
    case kHeldCount:
      st->st_mode = S_IFREG | 0444;
      st->st_nlink = 1;
      st->st_size = 16; /* read with direct I/O, which asks this file system whatever the size */
      return 0;
    case kMissing:
      break;
  }
  return -ENOENT;
}

/* Fills the listing from entry `offset` on; each entry's offset is its number plus one. */
static int gate_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)fi;
  (void)flags;
  int depth = 0;
  if (classify(path, &depth) != kFolder) return -ENOENT;
  if (strcmp(path, "/") != 0) wait_at_gate();
  struct stat folder;
  memset(&folder, 0, sizeof folder);
  folder.st_mode = S_IFDIR;
  struct stat file;
  memset(&file, 0, sizeof file);
  file.st_mode = S_IFREG;
  char name[16];
  if (strcmp(path, "/") == 0) {
    static const char* const kTop[] = {"finite", "endless"};
    for (off_t i = offset; i < 2; ++i)
      if (filler(buf, kTop[i], &folder, i + 1, (enum fuse_fill_dir_flags)0)) break;
  } else if (depth < 0) {
    if (offset == 0) filler(buf, "released.txt", &file, 1, (enum fuse_fill_dir_flags)0);
  } else if (depth < kDepth) {
    for (off_t i = offset; i <= kFanOut; ++i) {
      int full = i < kFanOut ? (snprintf(name, sizeof name, "d%d", (int)i),
                                filler(buf, name, &folder, i + 1, (enum fuse_fill_dir_flags)0))
                             : filler(buf, "f.txt", &file, i + 1, (enum fuse_fill_dir_flags)0);
      if (full) break;
    }
  } else {
    for (off_t i = offset; i < kBottomFiles; ++i) {
      snprintf(name, sizeof name, "f%05d.txt", (int)i);
      if (filler(buf, name, &file, i + 1, (enum fuse_fill_dir_flags)0)) break;
    }
  }
  return 0;
}

static int gate_open_file(const char* path, struct fuse_file_info* fi) {
  int depth = 0;
  const enum Kind kind = classify(path, &depth);
  if (kind != kFile && kind != kHeldCount) return -ENOENT;
  /* The count is read from here at every read, never from the kernel's cache. */
  if (kind == kHeldCount) fi->direct_io = 1;
  return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EROFS;
}

/* The files' contents: the held count's number and a newline; the other files are empty. */
static int gate_read(const char* path, char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
  (void)fi;
  int depth = 0;
  if (classify(path, &depth) != kHeldCount) return 0;
  pthread_mutex_lock(&gate_lock);
  const unsigned held = held_listings;
  pthread_mutex_unlock(&gate_lock);
  char text[16];
  const int length = snprintf(text, sizeof text, "%u\n", held);
  if (offset >= length) return 0;
  const size_t left = (size_t)(length - offset);
  const size_t taken = left < size ? left : size;
  memcpy(buf, text + offset, taken);
  return (int)taken;
}

static const struct fuse_operations kOperations = {
    .getattr = gate_getattr,
    .open = gate_open_file,
    .read = gate_read,
    .readdir = gate_readdir,
};

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  /* Blocked before any thread starts, so every thread of libfuse inherits the mask and only the
   * gate keeper's sigwait takes the signal. */
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, NULL) != 0) return 1;
  pthread_t keeper;
  if (pthread_create(&keeper, NULL, gate_keeper, NULL) != 0) return 1;
  pthread_detach(keeper);
  /* Several threads: a listing held at the gate must not hold up the lookups beside it. */
  char* fuse_argv[] = {argv[0], "-f", "-o", "ro,max_threads=8", argv[1], NULL};
  return fuse_main(5, fuse_argv, &kOperations, NULL);
}
