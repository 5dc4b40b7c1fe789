/* bench-bare-walk DIR: walks the tree below DIR as cheaply as a walk can: openat, getdents64
 * and close for every directory, descending where the listing says DT_DIR, with no type query,
 * no name test and no output but the number of entries seen. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kBufferBytes = 32 * 1024 };

static unsigned long walk(int dir_fd) {
  char buffer[kBufferBytes];
  unsigned long entries = 0;
  for (;;) {
    const ssize_t got = getdents64(dir_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* entry = (const struct dirent64*)(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ++entries;
      if (entry->d_type != DT_DIR) continue;
      const int sub = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) continue;
      entries += walk(sub);
    }
  }
  close(dir_fd);
  return entries;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: bench-bare-walk DIR\n", stderr);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  printf("%lu\n", walk(fd));
  return 0;
}
