/* The program at the head of an AppImage. The file is this ELF program
 * followed directly by a squashfs image of the application directory; the
 * image starts where the ELF file ends (end of the section header table).
 *
 * Run without runtime options, it mounts the image read-only on a fresh
 * directory under $TMPDIR in a forked FUSE process, runs the image's AppRun
 * with APPIMAGE and APPDIR set, and takes the mount down when AppRun ends.
 * Without FUSE (or with APPIMAGE_EXTRACT_AND_RUN=1) it unpacks the image into
 * a temporary directory instead and removes it afterwards. */
#define _GNU_SOURCE

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime.h"

#ifndef MOUNT_PREFIX
#define MOUNT_PREFIX "app"
#endif

static const char *program = "appimage";

__attribute__((format(printf, 1, 2))) static void say(const char *format, ...) {
  fprintf(stderr, "%s: ", program);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

/* ---- where the image starts ---------------------------------------------- */

static uint64_t swap_if(int swap, uint64_t value, int bytes) {
  if (!swap) return value;
  uint64_t out = 0;
  for (int i = 0; i < bytes; ++i) out = (out << 8) | ((value >> (8 * i)) & 0xff);
  return out;
}

/* The end of the ELF file at the head of `path`: the section header table is
 * the last thing a linker writes. Returns 0 when the file is no ELF file. */
static uint64_t elf_end(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char head[sizeof(Elf64_Ehdr)];
  ssize_t n = pread(fd, head, sizeof head, 0);
  close(fd);
  if (n < (ssize_t)sizeof(Elf32_Ehdr) || memcmp(head, ELFMAG, SELFMAG) != 0) return 0;

  const union {
    uint16_t word;
    unsigned char bytes[2];
  } probe = {.word = 1};
  const int host_little = probe.bytes[0] == 1;
  const int file_little = head[EI_DATA] == ELFDATA2LSB;
  const int swap = host_little != file_little;

  if (head[EI_CLASS] == ELFCLASS64) {
    if (n < (ssize_t)sizeof(Elf64_Ehdr)) return 0;
    Elf64_Ehdr h;
    memcpy(&h, head, sizeof h);
    return swap_if(swap, h.e_shoff, 8) + swap_if(swap, h.e_shnum, 2) * swap_if(swap, h.e_shentsize, 2);
  }
  if (head[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr h;
    memcpy(&h, head, sizeof h);
    return swap_if(swap, h.e_shoff, 4) + swap_if(swap, h.e_shnum, 2) * swap_if(swap, h.e_shentsize, 2);
  }
  return 0;
}

/* ---- the child that runs AppRun -------------------------------------------- */

static volatile sig_atomic_t app_pid = 0;
static const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
enum { forwarded_count = sizeof forwarded / sizeof forwarded[0] };

static void forward(int sig) {
  if (app_pid > 0) kill((pid_t)app_pid, sig);
}

static void block_forwarded(int how, sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < forwarded_count; ++i) sigaddset(&set, forwarded[i]);
  sigprocmask(how, &set, old);
}

/* Runs `appdir`/AppRun with the caller's arguments and waits for it, passing
 * on the signals a user or a session manager sends. Returns its wait status. */
static int run_app(const char *self, const char *appdir, int argc, char **argv) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) {
    say("the path %s is too long", appdir);
    return 127 << 8;
  }
  setenv("APPIMAGE", self, 1);
  setenv("APPDIR", appdir, 1);

  char **args = calloc((size_t)argc + 1, sizeof *args);
  if (args == NULL) return 127 << 8;
  args[0] = apprun;
  for (int i = 1; i < argc; ++i) args[i] = argv[i];

  sigset_t old;
  block_forwarded(SIG_BLOCK, &old);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    execv(apprun, args);
    say("cannot run %s", apprun);
    perror("exec");
    _exit(127);
  }
  free(args);
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    perror("fork");
    return 127 << 8;
  }
  app_pid = pid;
  for (int i = 0; i < forwarded_count; ++i) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(forwarded[i], &sa, NULL);
  }
  sigprocmask(SIG_SETMASK, &old, NULL);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 127 << 8;
      break;
    }
  }
  app_pid = 0;
  return status;
}

/* Ends this process the way the application ended. */
static int finish(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    return 128 + sig;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* ---- temporary directories --------------------------------------------------- */

static int temp_dir(char *out, size_t size, const char *kind) {
  const char *base = getenv("TMPDIR");
  if (base == NULL || base[0] != '/') base = "/tmp";
  if (snprintf(out, size, "%s/.%s_" MOUNT_PREFIX "XXXXXX", base, kind) >= (int)size) return -1;
  return mkdtemp(out) == NULL ? -1 : 0;
}

static int make_writable(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)ftw;
  if (type == FTW_D) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)ftw;
  if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0 && errno != ENOENT) say("cannot remove %s", path);
  return 0;
}

static void remove_tree(const char *path) {
  nftw(path, make_writable, 32, FTW_PHYS);
  nftw(path, remove_entry, 32, FTW_PHYS | FTW_DEPTH);
}

/* ---- mount, or extract, then run --------------------------------------------- */

static int fuse_usable(void) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

struct mount {
  pid_t server;
  char dir[PATH_MAX];
};

/* Forks the FUSE server and waits until the image is mounted. */
static int mount_image(const char *self, uint64_t offset, struct mount *m) {
  if (temp_dir(m->dir, sizeof m->dir, "mount") != 0) {
    say("cannot create a mount point: %s", strerror(errno));
    return -1;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    rmdir(m->dir);
    return -1;
  }
  const pid_t parent = getpid();
  m->server = fork();
  if (m->server == 0) {
    close(ready[0]);
    /* Out of the terminal's process group, so that ^C reaches the
     * application and not the file system under it; and down with the
     * runtime if the runtime is killed outright. */
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    if (chdir("/") != 0) _exit(1);
    const int rc = image_serve(self, (size_t)offset, m->dir, ready[1]);
    rmdir(m->dir);
    _exit(rc);
  }
  close(ready[1]);
  if (m->server < 0) {
    close(ready[0]);
    rmdir(m->dir);
    return -1;
  }
  char byte = 0;
  ssize_t n;
  do n = read(ready[0], &byte, 1);
  while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n == 1 && byte == 'k') return 0;
  waitpid(m->server, NULL, 0);
  rmdir(m->dir);
  return -1;
}

static void unmount_image(struct mount *m) {
  kill(m->server, SIGTERM);
  while (waitpid(m->server, NULL, 0) < 0 && errno == EINTR) {
  }
  if (rmdir(m->dir) != 0 && errno != ENOENT) say("cannot remove the mount point %s", m->dir);
}

static int extract_and_run(const char *self, uint64_t offset, int argc, char **argv) {
  char dir[PATH_MAX];
  if (temp_dir(dir, sizeof dir, "extract") != 0) {
    say("cannot create a temporary directory: %s", strerror(errno));
    return 1;
  }
  /* A signal while unpacking waits until the copy can be removed. */
  sigset_t old, pending;
  block_forwarded(SIG_BLOCK, &old);
  const int unpacked = image_extract(self, (size_t)offset, dir);
  sigpending(&pending);
  int interrupted = 0;
  for (int i = 0; i < forwarded_count; ++i) interrupted |= sigismember(&pending, forwarded[i]) == 1;
  if (unpacked != 0 || interrupted) {
    remove_tree(dir);
    sigprocmask(SIG_SETMASK, &old, NULL);
    return 1;
  }
  sigprocmask(SIG_SETMASK, &old, NULL);
  const int status = run_app(self, dir, argc, argv);
  remove_tree(dir);
  return finish(status);
}

static int mount_and_run(const char *self, uint64_t offset, int argc, char **argv) {
  struct mount m;
  if (mount_image(self, offset, &m) != 0) {
    say("cannot mount the image; running from an unpacked copy");
    return extract_and_run(self, offset, argc, argv);
  }
  const int status = run_app(self, m.dir, argc, argv);
  unmount_image(&m);
  return finish(status);
}

/* Mounts the image and keeps it mounted until interrupted. */
static int mount_only(const char *self, uint64_t offset) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, &old);
  struct mount m;
  if (mount_image(self, offset, &m) != 0) {
    say("cannot mount the image");
    return 1;
  }
  printf("%s\n", m.dir);
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  unmount_image(&m);
  return 0;
}

static void usage(FILE *to) {
  fprintf(to,
          "Runtime options (the rest go to the application):\n"
          "  --appimage-extract   unpack the image into ./squashfs-root\n"
          "  --appimage-mount     mount the image, print the mount point, wait for ^C\n"
          "  --appimage-offset    print where the image starts in this file\n"
          "  --appimage-help      this text\n"
          "Environment: APPIMAGE_EXTRACT_AND_RUN=1 runs from an unpacked copy instead of a mount.\n");
}

int main(int argc, char **argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    perror("readlink /proc/self/exe");
    return 1;
  }
  self[n] = '\0';
  const char *slash = strrchr(self, '/');
  program = slash ? slash + 1 : self;

  const uint64_t offset = elf_end(self);
  struct stat st;
  if (offset == 0 || stat(self, &st) != 0 || (uint64_t)st.st_size < offset) {
    say("%s carries no image", self);
    return 1;
  }

  if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0) {
    const char *option = argv[1];
    if (strcmp(option, "--appimage-offset") == 0) {
      printf("%llu\n", (unsigned long long)offset);
      return 0;
    }
    if (strcmp(option, "--appimage-extract") == 0) return image_extract(self, (size_t)offset, "squashfs-root");
    if (strcmp(option, "--appimage-mount") == 0) return mount_only(self, offset);
    if (strcmp(option, "--appimage-help") == 0) {
      usage(stdout);
      return 0;
    }
    say("unknown runtime option %s", option);
    usage(stderr);
    return 2;
  }
  if ((uint64_t)st.st_size == offset) {
    say("%s carries no image", self);
    return 1;
  }

  const char *forced = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if ((forced != NULL && strcmp(forced, "1") == 0) || !fuse_usable())
    return extract_and_run(self, offset, argc, argv);
  return mount_and_run(self, offset, argc, argv);
}
