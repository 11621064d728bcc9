// The lease's backends: the SQLite one here (a byte of the lease file locked with fcntl), the
// PostgreSQL one in postgresql/PgLease.cpp.
#include "cool/Lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ConnectionString.h"
#include "Path.h"

namespace cool {
namespace detail {

std::unique_ptr<Lease> takePgLease(const ConnectionString& cs, const std::string& name);

//! FNV-1a: the same lease key for the same database and name in every process and build.
std::uint64_t leaseHash(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// One byte per database and name, so that the several databases of one file (or several
// names) each have a lease of their own. The kernel frees it when the process ends, however it
// ends; a copy of the file descriptor closed elsewhere in the process would free it too, so the
// file is opened here only.
class SqliteLease final : public Lease {
 public:
  SqliteLease(const std::string& file, const std::string& dbname, const std::string& name)
      : path_(file + ".lease"),
        offset_(static_cast<off_t>(leaseHash(dbname + '\0' + name) % (off_t{1} << 30))) {
    // O_NOFOLLOW: a link planted beside the database cannot send the lease file elsewhere.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      throw StorageUnavailable("cannot open the lease file '" + printable(path_) +
                               "': " + std::strerror(errno) +
                               " (it sits beside the database; the server must be able to "
                               "write in that folder)");
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset_;
    lock.l_len = 1;
    if (::fcntl(fd_, F_SETLK, &lock) == 0) return;
    const int error = errno;
    std::string holder = "another process";
    struct flock probe = lock;
    if (::fcntl(fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
      holder = "process " + std::to_string(probe.l_pid);
    }
    ::close(fd_);
    if (error != EAGAIN && error != EACCES) {
      throw StorageUnavailable("cannot lock the lease file '" + printable(path_) +
                               "': " + std::strerror(error));
    }
    throw LeaseHeld(describe() + " is held by " + holder);
  }
  ~SqliteLease() override { ::close(fd_); }

  bool check() override { return true; }  // a local lock is never lost while the process lives
  std::string describe() const override {
    return "the lease (byte " + std::to_string(offset_) + " of the file '" + printable(path_) +
           "')";
  }

 private:
  std::string path_;
  off_t offset_;
  int fd_ = -1;
};

}  // namespace
}  // namespace detail

std::unique_ptr<Lease> Lease::take(const std::string& connectString, const std::string& name) {
  const auto cs = detail::ConnectionString::parse(connectString);
  if (cs.backend == "sqlite") {
    return std::make_unique<detail::SqliteLease>(cs.required("schema"), cs.required("dbname"),
                                                 name);
  }
  if (cs.backend == "postgresql") return detail::takePgLease(cs, name);
  throw InvalidConnectionString("invalid connection string: no lease for this backend");
}

}  // namespace cool
