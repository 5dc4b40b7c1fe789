/* bench-slow-fs [--delay-ms MS] [--stats FILE] SOURCE... MOUNTPOINT: a read-only FUSE file system
 * whose root holds each folder SOURCE under its own name (its last component), passed through,
 * and that answers each metadata request only after MS
 * milliseconds (default 2), as a share across a network does: every lookup and getattr (both
 * reach getattr here) and every readdir waits. Requests are answered by several threads at once,
 * as a server takes several requests at once, and nothing is cached by the kernel (entry and
 * attribute timeouts 0), so that every walk pays its own round trips. On unmount it writes how
 * many requests of each kind it answered to FILE (or to standard error), one "name count" a
 * line. Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT). */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fuse.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxSources = 16 };

/* What the file system serves and how it has been asked; set once in main before mounting. */
struct SlowFs {
  size_t sources;
  char* source[kMaxSources];     /* absolute paths */
  const char* name[kMaxSources]; /* their last components: the root's entries */
  struct timespec delay;
  atomic_ulong getattrs;
  atomic_ulong readdirs;
  atomic_ulong opendirs;
  atomic_ulong readlinks;
};

static struct SlowFs* state(void) {
  return fuse_get_context()->private_data;
}

static void wait_a_round_trip(const struct SlowFs* fs) {
  struct timespec left = fs->delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

/* The source path of a mounted path other than the root (it starts with "/NAME"); false when
 * NAME is no source's or the path is too long. */
static int source_path(const struct SlowFs* fs, const char* path, char* out) {
  const char* rest = strchr(path + 1, '/');
  const size_t name_length = rest ? (size_t)(rest - path - 1) : strlen(path + 1);
  for (size_t i = 0; i < fs->sources; ++i) {
    if (strlen(fs->name[i]) != name_length || memcmp(fs->name[i], path + 1, name_length) != 0) {
      continue;
    }
    const int n = snprintf(out, PATH_MAX, "%s%s", fs->source[i], rest ? rest : "");
    return n >= 0 && n < PATH_MAX;
  }
  return 0;
}

static int is_root(const char* path) {
  return strcmp(path, "/") == 0;
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return fuse_get_context()->private_data;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  struct SlowFs* fs = state();
  atomic_fetch_add(&fs->getattrs, 1);
  wait_a_round_trip(fs);
  if (is_root(path)) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    st->st_ino = 1;
    return 0;
  }
  char full[PATH_MAX];
  if (!source_path(fs, path, full)) return -ENOENT;
  return lstat(full, st) == 0 ? 0 : -errno;
}

static int slow_readlink(const char* path, char* out, size_t size) {
  struct SlowFs* fs = state();
  atomic_fetch_add(&fs->readlinks, 1);
  char full[PATH_MAX];
  if (!source_path(fs, path, full)) return -ENOENT;
  const ssize_t n = readlink(full, out, size - 1);
  if (n < 0) return -errno;
  out[n] = '\0';
  return 0;
}

static int slow_opendir(const char* path, struct fuse_file_info* fi) {
  struct SlowFs* fs = state();
  atomic_fetch_add(&fs->opendirs, 1);
  if (is_root(path)) {
    fi->fh = 0;
    return 0;
  }
  char full[PATH_MAX];
  if (!source_path(fs, path, full)) return -ENOENT;
  DIR* dir = opendir(full);
  if (dir == NULL) return -errno;
  fi->fh = (uint64_t)(uintptr_t)dir;
  return 0;
}

static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)flags;
  struct SlowFs* fs = state();
  atomic_fetch_add(&fs->readdirs, 1);
  wait_a_round_trip(fs);
  if (fi->fh == 0) {
    /* The root: every source, in one reply. */
    if (offset != 0) return 0;
    for (size_t i = 0; i < fs->sources; ++i) {
      struct stat st;
      memset(&st, 0, sizeof st);
      st.st_mode = S_IFDIR;
      st.st_ino = i + 2; /* never 0: readdir(3) skips such entries */
      filler(buf, fs->name[i], &st, 0, (enum fuse_fill_dir_flags)0);
    }
    return 0;
  }
  DIR* dir = (DIR*)(uintptr_t)fi->fh;
  if (offset != telldir(dir)) seekdir(dir, offset);
  for (;;) {
    errno = 0;
    const long before = telldir(dir);
    struct dirent* entry = readdir(dir);
    if (entry == NULL) return errno ? -errno : 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    /* A full reply: this entry comes first in the next one. */
    if (filler(buf, entry->d_name, &st, telldir(dir), (enum fuse_fill_dir_flags)0) != 0) {
      seekdir(dir, before);
      return 0;
    }
  }
}

static int slow_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  if (fi->fh != 0) closedir((DIR*)(uintptr_t)fi->fh);
  return 0;
}

static const struct fuse_operations kOperations = {
    .init = slow_init,
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .opendir = slow_opendir,
    .readdir = slow_readdir,
    .releasedir = slow_releasedir,
};

int main(int argc, char** argv) {
  struct SlowFs fs = {.delay = {0, 2000000}};
  const char* stats = NULL;
  int at = 1;
  for (; at + 1 < argc && strncmp(argv[at], "--", 2) == 0; at += 2) {
    if (strcmp(argv[at], "--delay-ms") == 0) {
      const double ms = strtod(argv[at + 1], NULL);
      fs.delay.tv_sec = (time_t)(ms / 1000);
      fs.delay.tv_nsec = (long)((ms - (double)fs.delay.tv_sec * 1000) * 1e6);
    } else if (strcmp(argv[at], "--stats") == 0) {
      stats = argv[at + 1];
    } else {
      break;
    }
  }
  if (argc - at < 2 || argc - at - 1 > kMaxSources) {
    fputs("usage: bench-slow-fs [--delay-ms MS] [--stats FILE] SOURCE... MOUNTPOINT\n", stderr);
    return 2;
  }
  for (; at + 1 < argc; ++at) {
    char* source = realpath(argv[at], NULL);
    if (source == NULL) {
      perror(argv[at]);
      return 1;
    }
    fs.name[fs.sources] = strrchr(source, '/') + 1;
    fs.source[fs.sources++] = source;
  }
  char* fuse_argv[] = {argv[0],  "-f", "-o", "ro,max_threads=64,fsname=bench-slow-fs",
                       argv[at], NULL};
  const int status = fuse_main(5, fuse_argv, &kOperations, &fs);
  FILE* out = stats ? fopen(stats, "w") : stderr;
  if (out == NULL) {
    perror(stats);
    return 1;
  }
  fprintf(out, "getattr %lu\nreaddir %lu\nopendir %lu\nreadlink %lu\n", atomic_load(&fs.getattrs),
          atomic_load(&fs.readdirs), atomic_load(&fs.opendirs), atomic_load(&fs.readlinks));
  if (out != stderr) fclose(out);
  for (size_t i = 0; i < fs.sources; ++i) free(fs.source[i]);
  return status;
}
