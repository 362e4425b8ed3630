/* The two things the runtime does with the image that follows it: serve it
 * read-only through FUSE, or unpack it into a directory. */
#ifndef QUORVEL_APPIMAGE_RUNTIME_H
#define QUORVEL_APPIMAGE_RUNTIME_H

#include <stddef.h>

/* Mounts the squashfs image found at `offset` in `image` on `mountpoint`,
 * writes one byte to `ready_fd` once the mount is in place, then serves
 * requests until SIGTERM, SIGINT or SIGHUP and unmounts. Returns 0 when the
 * mount was made and taken down, non-zero when it could not be made (nothing
 * is written to `ready_fd` then). */
int image_serve(const char *image, size_t offset, const char *mountpoint, int ready_fd);

/* Unpacks the image into `dest` (created if missing), keeping permission
 * bits, modification times and symbolic links. Returns 0 on success. */
int image_extract(const char *image, size_t offset, const char *dest);

#endif
