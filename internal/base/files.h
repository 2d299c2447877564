// Files the system writes: owner-only, folders 0700, atomic replacement.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary {

// Creates path and its missing parents with mode 0700 (existing folders are left as they are).
Status MakeDirs(const std::string& path);
// Reads a whole file. A missing file fails with an error that Is(kNotExist).
Result<std::string> ReadFile(const std::string& path);
// Creates path exclusively (fails with kExist when it exists), mode 0600, and writes data.
Status CreateExclusive(const std::string& path, std::string_view data);
// Writes path.tmp (0600), fsyncs it, renames it over path and fsyncs the folder. On any failure
// the old file stays whole and path.tmp is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data);
// Writes the whole buffer to a descriptor, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// The last element of a path: "" gives ".", "a/b/" gives "b", "/" stays "/".
std::string BaseName(std::string_view path);

// The user's home folder: $HOME, else the password database; empty when neither names one.
std::string HomeFolder();

// Raises the soft limit on open descriptors to the hard limit, so that connections and files
// the program keeps open do not run into a low default. Fails with the system's error.
Status RaiseOpenFileLimit();

// Errors from the operating system: "<what> <path>: <strerror>".
Error OsError(std::string_view what, std::string_view path, int err);

extern const Error kNotExist;  // the file or folder does not exist
extern const Error kExist;     // the file already exists

}  // namespace tessary
