/* The squashfs side of the runtime, over libsquashfuse's low-level API. Kept
 * apart from main.c because the library's config.h fixes the feature-test
 * macros for every file that includes it. */
#define _GNU_SOURCE

#include <squashfuse/ll.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime.h"

/* Prints errno as it stands, so a failure inside libsquashfuse needs errno set by hand first, as
   write_file and write_symlink do with EIO. */
static void complain(const char *what, const char *path) {
  fprintf(stderr, "%s: %s: %s\n", what, path, strerror(errno));
}

/* Mounts the image and blocks until the session loop ends. One byte goes to ready_fd once the
   mount stands and the signal handlers are in place; a failure before that returns 1 without
   writing it. */
int image_serve(const char *image, size_t offset, const char *mountpoint, int ready_fd) {
  sqfs_ll *ll = sqfs_ll_open(image, offset);
  if (ll == NULL) return 1;

  struct fuse_lowlevel_ops ops;
  /* Operations left null are ones libfuse treats as not supported. */
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  char *argv[] = {"appimage", "-o", "ro,nodev,nosuid,subtype=appimage", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  sqfs_ll_chan ch;
  memset(&ch, 0, sizeof ch);
  if (sqfs_ll_mount(&ch, mountpoint, &args, &ops, sizeof ops, ll) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    free(ll);
    return 1;
  }

  int rc = 0;
  /* These make SIGINT, SIGTERM and SIGHUP end the loop instead of the process, so the unmount
     below still runs. */
  if (fuse_set_signal_handlers(ch.session) != 0) {
    rc = 1;
  } else {
    const char ok = 'k';
    /* If the waiting side cannot be told, nothing is served and the mount is taken down again. */
    if (write(ready_fd, &ok, 1) != 1) rc = 1;
    close(ready_fd);
    if (rc == 0) fuse_session_loop(ch.session);
    fuse_remove_signal_handlers(ch.session);
  }
  sqfs_ll_unmount(&ch, mountpoint);
  sqfs_ll_destroy(ll);
  free(ll);
  return rc;
}

/* Directories get their real permission bits only after everything below
 * them is written: a 0555 directory would refuse its own contents. */
struct pending_dir {
  /* Owned by the list: a strdup copy, freed at the end of image_extract. */
  char *path;
  mode_t mode;
  /* Waits like the mode does, because creating an entry in a directory moves the directory's own
     mtime. */
  struct timespec mtime;
};

struct dir_list {
  struct pending_dir *items;
  size_t size, capacity;
};

static int remember_dir(struct dir_list *list, const char *path, mode_t mode, struct timespec mtime) {
  if (list->size == list->capacity) {
    size_t capacity = list->capacity ? list->capacity * 2 : 64;
    /* Held apart from items until checked, since a failed realloc leaves the old array in place
       and still to be freed. */
    struct pending_dir *grown = realloc(list->items, capacity * sizeof *grown);
    if (grown == NULL) return -1;
    list->items = grown;
    list->capacity = capacity;
  }
  char *copy = strdup(path);
  if (copy == NULL) return -1;
  list->items[list->size++] = (struct pending_dir){copy, mode, mtime};
  return 0;
}

/* Leaves a directory its owner can fill: a new one gets 0700, and an existing one gains those
   bits, so 0555 becomes 0755. With lstat, a symlink to a directory does not count as one. */
static int make_dir(const char *path) {
  if (mkdir(path, 0700) == 0) return 0;
  struct stat st;
  if (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return chmod(path, st.st_mode | 0700);
  return -1;
}

/* Removes whatever is in the way of a new file, unless it is a directory. */
static int clear_path(const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

static int write_file(sqfs *fs, sqfs_inode *inode, const char *path, mode_t mode, const struct timespec times[2]) {
  if (clear_path(path) != 0) return -1;
  /* O_EXCL makes this fail if something turns up at the path after it was cleared, so data does
     not go into an existing file or through a link. */
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  enum { chunk = 1 << 17 };
  char *buffer = malloc(chunk);
  int rc = buffer == NULL ? -1 : 0;
  uint64_t done = 0;
  const uint64_t total = inode->xtra.reg.file_size;
  while (rc == 0 && done < total) {
    /* At most 131072 bytes a round: a file of 300000 goes in pieces of 131072, 131072 and 37856. */
    sqfs_off_t size = (sqfs_off_t)(total - done < chunk ? total - done : chunk);
    /* size comes back as the number of bytes read; a zero before the end would otherwise keep the
       loop going forever. */
    if (sqfs_read_range(fs, inode, (sqfs_off_t)done, &size, buffer) != SQFS_OK || size <= 0) {
      errno = EIO;
      rc = -1;
      break;
    }
    for (sqfs_off_t written = 0; written < size;) {
      ssize_t n = write(fd, buffer + written, (size_t)(size - written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = -1;
        break;
      }
      written += n;
    }
    done += (uint64_t)size;
  }
  free(buffer);
  /* Mode and times come after the writes, which move the mtime and can clear a set-user-ID bit.
     Unlike the mode given to open, this one is not cut by the umask. */
  if (rc == 0 && fchmod(fd, mode) != 0) rc = -1;
  if (rc == 0 && futimens(fd, times) != 0) rc = -1;
  /* close can report a late write error, which must fail the file too. */
  if (close(fd) != 0 && rc == 0) rc = -1;
  return rc;
}

static int write_symlink(sqfs *fs, sqfs_inode *inode, const char *path, const struct timespec times[2]) {
  size_t size = inode->xtra.symlink_size + 1;
  char *target = malloc(size);
  if (target == NULL) return -1;
  int rc = 0;
  if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK) {
    errno = EIO;
    rc = -1;
  }
  /* The target is read first, so a link that cannot be read leaves what was at the path. */
  if (rc == 0 && clear_path(path) != 0) rc = -1;
  if (rc == 0 && symlink(target, path) != 0) rc = -1;
  free(target);
  if (rc == 0) utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
  return rc;
}

static int extract_entry(sqfs *fs, sqfs_traverse *trv, const char *dest, struct dir_list *dirs) {
  const char *name = sqfs_dentry_name(&trv->entry);
  /* An entry is one name inside its directory; ".." or a name with a slash could put files outside
     dest. */
  if (name == NULL || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL) {
    fprintf(stderr, "image: refusing the entry name \"%s\"\n", name ? name : "");
    return -1;
  }
  sqfs_inode inode;
  if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv->entry)) != SQFS_OK) {
    fprintf(stderr, "image: cannot read the inode of %s\n", trv->path);
    return -1;
  }
  /* Room for the slash and the NUL: "/tmp/x" and "usr/bin" need 6 + 1 + 7 + 1 = 15. */
  size_t length = strlen(dest) + 1 + strlen(trv->path) + 1;
  char *path = malloc(length);
  if (path == NULL) return -1;
  snprintf(path, length, "%s/%s", dest, trv->path);

  const mode_t mode = inode.base.mode & 07777;
  const struct timespec mtime = {.tv_sec = inode.base.mtime, .tv_nsec = 0};
  const struct timespec times[2] = {mtime, mtime};
  int rc = 0;
  switch (inode.base.inode_type) {
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE:
      rc = make_dir(path);
      if (rc == 0) rc = remember_dir(dirs, path, mode, mtime);
      break;
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      rc = write_file(fs, &inode, path, mode, times);
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      rc = write_symlink(fs, &inode, path, times);
      break;
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_LFIFO_TYPE:
      rc = clear_path(path) == 0 ? mkfifo(path, mode) : -1;
      break;
    /* rc stays 0, so such an entry is skipped without a message. */
    default:
      /* Device nodes and sockets have no place in an application image. */
      break;
  }
  if (rc != 0) complain("image: cannot write", path);
  free(path);
  return rc;
}

/* Returns 0 on success and 1 otherwise. It stops at the first entry that fails and leaves what it
   has written in place, with the directories still in their working modes. */
int image_extract(const char *image, size_t offset, const char *dest) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, offset) != SQFS_OK) return 1;
  if (make_dir(dest) != 0) {
    complain("image: cannot create", dest);
    sqfs_destroy(&fs);
    return 1;
  }

  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    fprintf(stderr, "image: cannot read the root directory of %s\n", image);
    sqfs_destroy(&fs);
    return 1;
  }
  struct dir_list dirs = {NULL, 0, 0};
  int rc = 0;
  sqfs_err err = SQFS_OK;
  while (rc == 0 && sqfs_traverse_next(&trv, &err)) {
    /* Marks the end of a directory, not a new entry. */
    if (trv.dir_end) continue;
    rc = extract_entry(&fs, &trv, dest, &dirs);
  }
  /* The loop also ends when sqfs_traverse_next fails; err tells that from the plain end. */
  if (rc == 0 && err != SQFS_OK) {
    fprintf(stderr, "image: the image of %s is damaged\n", image);
    rc = 1;
  }
  sqfs_traverse_close(&trv);

  /* The root takes the mode of the image's root directory too. */
  sqfs_inode root;
  if (rc == 0 && sqfs_inode_get(&fs, &root, sqfs_inode_root(&fs)) == SQFS_OK) {
    const struct timespec mtime = {.tv_sec = root.base.mtime, .tv_nsec = 0};
    if (remember_dir(&dirs, dest, (mode_t)(root.base.mode & 07777), mtime) != 0) rc = 1;
  }
  /* Goes backwards so that a subdirectory is set while its parent can still be entered: usr is
     remembered before usr/bin, so usr/bin comes first. After a failure the loop only frees the
     paths. */
  for (size_t i = dirs.size; i-- > 0;) {
    struct pending_dir *d = &dirs.items[i];
    if (rc == 0) {
      const struct timespec times[2] = {d->mtime, d->mtime};
      if (chmod(d->path, d->mode) != 0 || utimensat(AT_FDCWD, d->path, times, 0) != 0) {
        complain("image: cannot set the mode of", d->path);
        rc = 1;
      }
    }
    free(d->path);
  }
  free(dirs.items);
  sqfs_destroy(&fs);
  return rc == 0 ? 0 : 1;
}
