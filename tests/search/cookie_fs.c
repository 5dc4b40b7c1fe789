/* cookie-fs MOUNTPOINT: a read-only FUSE file system of one directory holding three empty files,
 * listed one entry per reply, whose resume offset after the first entry is the largest offset
 * there is. The kernel ends a listing only when getdents64 returns nothing; a walk that takes
 * that offset for the end loses the second and third file. Runs in the foreground until
 * unmounted. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

static const char* const kNames[] = {"first.txt", "second.txt", "third.txt"};
/* The offset to resume at after each entry. */
static const off_t kResume[] = {INT64_MAX, 2, 3};

static int cookie_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  for (int i = 0; i < 3; ++i) {
    if (path[0] == '/' && strcmp(path + 1, kNames[i]) == 0) {
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      return 0;
    }
  }
  return -ENOENT;
}

static int cookie_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                          struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  int index = 0;
  if (offset == INT64_MAX) {
    index = 1;
  } else if (offset != 0) {
    index = (int)offset;
  }
  if (index < 3) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG;
    st.st_ino = (ino_t)(index + 2);
    filler(buf, kNames[index], &st, kResume[index], (enum fuse_fill_dir_flags)0);
  }
  return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = cookie_getattr,
    .readdir = cookie_readdir,
};

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "ro", argv[1], NULL};
  return fuse_main(6, fuse_argv, &kOperations, NULL);
}
