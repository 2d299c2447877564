/*
 * POSIX file helpers that return Status or Result. Errors are built by OsError, which ties ENOENT
 * and EEXIST to the kNotExist and kExist sentinels so callers can test them with Is. Writes go
 * through WriteAll, which loops over partial writes. CreateExclusive and WriteFileAtomic sync the
 * file's contents before reporting success and remove what they created on failure.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessary {

const Error kNotExist = Error::Sentinel("file does not exist");
const Error kExist = Error::Sentinel("file already exists");

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Fail(OsError("getrlimit", "RLIMIT_NOFILE", errno));
  // Raises the soft descriptor limit to the hard one; there is nothing to do when they already
  // match.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Fail(OsError("setrlimit", "RLIMIT_NOFILE", errno));
  return {};
}

Error OsError(std::string_view what, std::string_view path, int err) {
  std::string msg = fmt::format("{} {}: {}", what, path, std::strerror(err));
  // These wrappers carry no type and no stack, because their innermost node is a sentinel.
  if (err == ENOENT) return Error::WrapWithMessage(kNotExist, std::move(msg));
  if (err == EEXIST) return Error::WrapWithMessage(kExist, std::move(msg));
  return Error(std::move(msg), "os.Error");
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents are made first: for "a/b/c" this recurses to "a/b", then to "a", before creating "c".
  // The check slash > 0 stops at the root for "/x".
  if (slash != std::string::npos && slash > 0) TRY(MakeDirs(path.substr(0, slash)));
  // EEXIST is accepted, so a directory made by someone else between stat and mkdir still counts.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      close(fd);
      return Fail(OsError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status CreateExclusive(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("create", path, errno));
  auto st = WriteAll(fd, data);
  if (st && fsync(fd) != 0) st = Fail(OsError("sync", path, errno));
  if (close(fd) != 0 && st) st = Fail(OsError("close", path, errno));
  // Any failure after the file was created removes it, so a retry is not blocked by EEXIST.
  if (!st) unlink(path.c_str());
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("create", tmp, errno));
  Status st = WriteAll(fd, data);
  if (!st) st = Fail(Error::Wrap(st.error(), "write " + tmp));
  // The mode passed to open applies only when the file is created, so without this a leftover .tmp
  // would keep its old mode.
  if (st && fchmod(fd, 0600) != 0) st = Fail(OsError("chmod", tmp, errno));
  if (st && fsync(fd) != 0) st = Fail(OsError("sync", tmp, errno));
  if (close(fd) != 0 && st) st = Fail(OsError("close", tmp, errno));
  if (st && rename(tmp.c_str(), path.c_str()) != 0) st = Fail(OsError("rename", tmp, errno));
  if (!st) {
    unlink(tmp.c_str());
    return st;
  }
  auto slash = path.find_last_of('/');
  // "/a/b" syncs "/a", "/b" syncs "/" and "b" syncs "."; syncing the directory makes the rename
  // durable, and its result does not affect the return.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tessary
