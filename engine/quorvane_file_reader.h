// Reads a whole file that a caller names (weights, room layouts, the
// websocket configuration) without ever waiting on it or reading without end:
// the path is opened without blocking, so a FIFO without a writer does not
// hold the caller, and only a regular file of a bounded size is read, so a
// device such as /dev/zero or a directory is refused before any byte is read.
//
// Threading: any thread; no lock. Allocates the returned bytes; logs nothing.
#ifndef QUORVANE_FILE_READER_H
#define QUORVANE_FILE_READER_H

#include <cstddef>
#include <string>

#include "engine/quorvane.h"

// Reads the regular file at path into *bytes when its size lies in
// min_size..max_size (bytes). what names the kind of file the caller expects,
// with its article ("a room configuration file"), for the reasons.
// Returns:
//   QVN_ERROR_NONE          *bytes holds the whole file;
//   QVN_ERROR_FILE_NOT_FOUND the path cannot be opened or read, or names no
//                           regular file (a directory, FIFO, device, socket);
//   QVN_ERROR_DATA_LENGTH   the size lies outside the range, or the file
//                           ended before the size it had when it was opened.
// On failure *bytes is left empty and *reason (when not null) says why,
// without quoting the file: "a FIFO, not a room configuration file",
// "cannot open the file: No such file or directory", "12 bytes, but ...".
// *opened (when not null) tells whether the path could be opened at all, so
// that a caller can tell a missing file from one of the wrong kind.
qvn_error_code quorvane_read_regular_file(const char* path, const char* what, std::size_t min_size,
                                          std::size_t max_size, std::string* bytes, std::string* reason,
                                          bool* opened = nullptr);

#endif  // QUORVANE_FILE_READER_H
