/* The program at the head of an AppImage. The file is this ELF program
 * followed directly by a squashfs image of the application directory; the
 * image starts where the ELF file ends (end of the section header table).
 *
 * Run without runtime options, it mounts the image read-only on a fresh
 * directory under $TMPDIR in a forked FUSE process, runs the image's AppRun
 * with APPIMAGE and APPDIR set, and takes the mount down when AppRun ends.
 * Without FUSE (or with APPIMAGE_EXTRACT_AND_RUN=1) it unpacks the image into
 * a temporary directory instead and removes it afterwards.
 *
 * Killed outright, the runtime takes the application with it: AppRun gets
 * SIGTERM when the runtime dies (a parent-death signal), and the FUSE server
 * serves until the application has ended, then unmounts. A FUSE server that
 * dies while the runtime lives has its mount detached by the runtime, which
 * then ends the application. What a run killed together with its FUSE
 * server leaves (a dead mount, an unpacked copy) is removed by the next run:
 * each run holds a lock on its folder for as long as it is in use. */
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
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

/* The FUSE server of a mounted image, as run_app watches it. */
struct mount {
  pid_t server;     /* 0 once it has ended */
  int control;      /* write end of the pipe whose closing tells the server the runtime is gone */
  int lock;         /* the folder's lock, held while it is in use */
  char dir[PATH_MAX];
};

static void detach(const char *dir);

/* Runs `appdir`/AppRun with the caller's arguments and waits for it, passing
 * on the signals a user or a session manager sends. With `m`, the image is
 * mounted by m->server: its pid goes to the server, and should the server
 * end first, the dead mount is detached and the application, which cannot
 * read its files any more, is asked to end. `lock` (or -1), the folder's
 * lock, is handed down to the application, so that the folder counts as in
 * use for as long as anything the application started lives. Returns
 * AppRun's wait status. */
static int run_app(const char *self, const char *appdir, int argc, char **argv, struct mount *m, int lock) {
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
  const pid_t runtime = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    /* Down with the runtime: a runtime killed outright ends the application
     * the way a session manager would. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != runtime) _exit(127);
    if (lock >= 0) fcntl(lock, F_SETFD, 0);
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
  if (m != NULL && m->control >= 0) {
    const int32_t word = (int32_t)pid;
    if (write(m->control, &word, sizeof word) != (ssize_t)sizeof word) say("cannot tell the FUSE server the application");
  }
  for (int i = 0; i < forwarded_count; ++i) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(forwarded[i], &sa, NULL);
  }
  sigprocmask(SIG_SETMASK, &old, NULL);

  int status = 127 << 8;
  for (;;) {
    int st = 0;
    const pid_t ended = waitpid(-1, &st, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended == pid) {
      status = st;
      break;
    }
    if (m != NULL && ended == m->server) {
      m->server = 0;
      say("the FUSE server ended; detaching %s and ending the application", m->dir);
      detach(m->dir);
      kill(pid, SIGTERM);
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

static const char *temp_base(void) {
  const char *base = getenv("TMPDIR");
  return base == NULL || base[0] != '/' ? "/tmp" : base;
}

/* A fresh folder $TMPDIR/.KIND_<prefix>XXXXXX, locked (flock) through the
 * returned descriptor for as long as the run uses it; -1 on failure. A
 * folder that a sweep of another run removed before the lock was taken is
 * made again. */
static int temp_dir(char *out, size_t size, const char *kind) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (snprintf(out, size, "%s/.%s_" MOUNT_PREFIX "XXXXXX", temp_base(), kind) >= (int)size) return -1;
    if (mkdtemp(out) == NULL) return -1;
    const int fd = open(out, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
  }
  return -1;
}

/* Takes a dead FUSE mount off `dir` (lazily: nothing can use it anyway).
 * Root detaches it itself; another user through the host's fusermount3. */
static void detach(const char *dir) {
  if (umount2(dir, MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) return;
  char *const args[] = {"fusermount3", "-u", "-z", "-q", (char *)dir, NULL};
  pid_t pid;
  extern char **environ;
  if (posix_spawnp(&pid, "fusermount3", NULL, NULL, args, environ) != 0) return;
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

static void remove_tree(const char *path);

/* What a mount whose FUSE server is gone answers: ENOTCONN, or
 * ECONNABORTED for a request that was under way when the connection ended. */
static int dead_mount_error(int error) { return error == ENOTCONN || error == ECONNABORTED; }

/* Whether the mount on `path` has lost its FUSE server. stat cannot tell:
 * the root's attributes, once read, are kept (the image serves them with no
 * time-out), so it succeeds on a dead mount. statfs always asks the server. */
static int mount_is_dead(const char *path) {
  struct statfs fs;
  return statfs(path, &fs) != 0 && dead_mount_error(errno);
}

static void remove_dead_mount(const char *path) {
  detach(path);
  if (rmdir(path) == 0) say("removed the dead mount %s", path);
}

/* Removes what runs that are no longer alive left in $TMPDIR: a folder that
 * no run holds the lock of, and a mount whose FUSE server is gone. A folder
 * in use by a live run is left alone: its lock is taken, or it is a live
 * mount. Only this user's folders. */
static void sweep_stale(void) {
  const char *base = temp_base();
  DIR *dir = opendir(base);
  if (dir == NULL) return;
  const int base_fd = dirfd(dir);
  struct stat parent;
  if (fstat(base_fd, &parent) != 0) {
    closedir(dir);
    return;
  }
  static const char mount_kind[] = ".mount_" MOUNT_PREFIX;
  static const char extract_kind[] = ".extract_" MOUNT_PREFIX;
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    const int is_mount = strncmp(e->d_name, mount_kind, sizeof mount_kind - 1) == 0;
    const int is_extract = strncmp(e->d_name, extract_kind, sizeof extract_kind - 1) == 0;
    if (!is_mount && !is_extract) continue;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", base, e->d_name) >= (int)sizeof path) continue;
    struct stat st;
    if (fstatat(base_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_mount && dead_mount_error(errno)) remove_dead_mount(path);
      continue;
    }
    /* A mount: its own file system, not the parent's. Its root's owner is
     * the image's, not the mount's; the file system answers only the user
     * who mounted it (another user's is never found dead). */
    if (st.st_dev != parent.st_dev) {
      if (is_mount && S_ISDIR(st.st_mode) && mount_is_dead(path)) remove_dead_mount(path);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    const int fd = openat(base_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (is_mount) {
        rmdir(path);
      } else {
        remove_tree(path);
        say("removed %s, left by a run that is no longer alive", path);
      }
    }
    close(fd);
  }
  closedir(dir);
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

/* In the FUSE server: once the runtime is gone (the control pipe closes)
 * the application it started may still read its files, so the server serves
 * on until the application has ended too, then ends its own loop (SIGTERM
 * to itself, which the session's handler turns into an unmount). */
struct watch {
  int control;
};

static void *watch_runtime(void *arg) {
  const int control = ((struct watch *)arg)->control;
  int32_t app = 0;
  ssize_t n;
  do n = read(control, &app, sizeof app);
  while (n < 0 && errno == EINTR);
  int pidfd = -1;
  if (n == (ssize_t)sizeof app && app > 0) pidfd = (int)syscall(SYS_pidfd_open, (pid_t)app, 0);
  /* The runtime ends: the pipe closes. */
  struct pollfd p = {.fd = control, .events = POLLIN};
  for (;;) {
    char byte;
    if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    if (read(control, &byte, 1) <= 0) break;
  }
  if (pidfd >= 0) {
    struct pollfd q = {.fd = pidfd, .events = POLLIN};
    while (poll(&q, 1, -1) < 0 && errno == EINTR) {
    }
  }
  kill(getpid(), SIGTERM);
  return NULL;
}

/* Forks the FUSE server and waits until the image is mounted. */
static int mount_image(const char *self, uint64_t offset, struct mount *m) {
  m->lock = temp_dir(m->dir, sizeof m->dir, "mount");
  if (m->lock < 0) {
    say("cannot create a mount point: %s", strerror(errno));
    return -1;
  }
  int ready[2], control[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    rmdir(m->dir);
    close(m->lock);
    return -1;
  }
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    rmdir(m->dir);
    close(m->lock);
    return -1;
  }
  m->server = fork();
  if (m->server == 0) {
    close(ready[0]);
    close(control[1]);
    /* Out of the terminal's process group, so that ^C reaches the
     * application and not the file system under it. */
    setpgid(0, 0);
    sigset_t none, stops;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    if (chdir("/") != 0) _exit(1);
    /* The watcher leaves the stop signals to the thread that serves. */
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    static struct watch w;
    w.control = control[0];
    pthread_t watcher;
    pthread_sigmask(SIG_BLOCK, &stops, NULL);
    const int watching = pthread_create(&watcher, NULL, watch_runtime, &w) == 0;
    pthread_sigmask(SIG_UNBLOCK, &stops, NULL);
    if (!watching) prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int rc = image_serve(self, (size_t)offset, m->dir, ready[1]);
    rmdir(m->dir);
    _exit(rc);
  }
  close(ready[1]);
  close(control[0]);
  m->control = control[1];
  if (m->server < 0) {
    close(ready[0]);
    close(m->control);
    rmdir(m->dir);
    close(m->lock);
    return -1;
  }
  char byte = 0;
  ssize_t n;
  do n = read(ready[0], &byte, 1);
  while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n == 1 && byte == 'k') return 0;
  waitpid(m->server, NULL, 0);
  close(m->control);
  rmdir(m->dir);
  close(m->lock);
  return -1;
}

static void unmount_image(struct mount *m) {
  if (m->server > 0) {
    kill(m->server, SIGTERM);
    while (waitpid(m->server, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  close(m->control);
  if (rmdir(m->dir) != 0 && errno != ENOENT) say("cannot remove the mount point %s", m->dir);
  close(m->lock);
}

static int extract_and_run(const char *self, uint64_t offset, int argc, char **argv) {
  char dir[PATH_MAX];
  const int lock = temp_dir(dir, sizeof dir, "extract");
  if (lock < 0) {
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
    close(lock);
    sigprocmask(SIG_SETMASK, &old, NULL);
    return 1;
  }
  sigprocmask(SIG_SETMASK, &old, NULL);
  const int status = run_app(self, dir, argc, argv, NULL, lock);
  remove_tree(dir);
  close(lock);
  return finish(status);
}

static int mount_and_run(const char *self, uint64_t offset, int argc, char **argv) {
  struct mount m;
  if (mount_image(self, offset, &m) != 0) {
    say("cannot mount the image; running from an unpacked copy");
    return extract_and_run(self, offset, argc, argv);
  }
  const int status = run_app(self, m.dir, argc, argv, &m, -1);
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

  sweep_stale();
  const char *forced = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if ((forced != NULL && strcmp(forced, "1") == 0) || !fuse_usable())
    return extract_and_run(self, offset, argc, argv);
  return mount_and_run(self, offset, argc, argv);
}
