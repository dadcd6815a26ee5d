/* Replacing the deep-filtering noise suppressor's trained weights at run time.
 *
 * The library carries a built-in weight set; a weight file (format:
 * data/quorvane_weights_format.md in the source tree) of the same network can
 * take its place. A file is accepted only whole, and only when the network
 * built on it keeps a talker's level on a short probe: a refused file is logged at
 * ERROR with the reason and the set in use stays in use. Talkers added after
 * a successful call use the new set; talkers already in a room keep the set
 * they were built with.
 *
 * Threading: any thread, not the audio thread (reads files, allocates). C11
 * and C++. */
#ifndef QUORVANE_DFN_WEIGHTS_H
#define QUORVANE_DFN_WEIGHTS_H

#include <stddef.h>

#include "quorvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the weight file at path. QVN_ERROR_NONE, or QVN_ERROR_DATA_NULL
 * (path NULL), QVN_ERROR_FILE_NOT_FOUND (missing, unreadable, or not a
 * regular file: a directory, FIFO or device is refused without being read),
 * QVN_ERROR_DATA_LENGTH (a size other than the network's file has, an empty
 * file included; from memory: truncated, or bytes after the checksum),
 * QVN_ERROR_INVALID_VALUE (wrong magic, version, model, table names or
 * shapes, checksum, a value that is not finite or beyond the magnitude any
 * trained weight has, or a set that is zero throughout; or a set the network
 * cannot work with: a negative batch normalisation variance, or output on a
 * short built-in speech-in-noise probe that is not finite or changes the
 * speech level by more than 4.5 dB). Never throws. */
QVN_API qvn_error_code qvn_load_dfn_weights(const char* path);

/* The same for a file image of size bytes in memory (copied; the caller may
 * free it afterwards). */
QVN_API qvn_error_code qvn_load_dfn_weights_from_memory(const void* data, size_t size);

/* Makes the built-in set the one in use again. Always QVN_ERROR_NONE. */
QVN_API qvn_error_code qvn_restore_builtin_dfn_weights(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_DFN_WEIGHTS_H */
