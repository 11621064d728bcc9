#include "Sqlite.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "../Path.h"
#include "cool/Exception.h"

namespace cool::detail::sqlite {

namespace {
// The user this process writes as, for a message.
std::string effectiveUser() {
  const passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? std::string(user->pw_name) : "uid " + std::to_string(::geteuid());
}

bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}
}  // namespace

std::string unwritableReason(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return "the file system of '" + printable(folder) + "' is mounted read-only";
  }
  if (!writable(file)) {
    return "the file cannot be written by user " + effectiveUser() +
           "; check the file's permissions";
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string beside = file + suffix;
    if (::access(beside.c_str(), F_OK) == 0 && !writable(beside)) {
      return "'" + printable(beside) + "' cannot be written by user " + effectiveUser() +
             " (another user's, or made while the database file was read-only): remove it while "
             "nothing uses the database, or let that user write it";
    }
  }
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "the folder '" + printable(folder) + "' cannot be written by user " + effectiveUser() +
           ", and SQLite makes the database's -wal, -shm and -journal files in it: let that user "
           "write the folder (the file itself is writable)";
  }
  return "";
}

namespace {
// Turns an SQLite failure into this layer's exception, keeping SQLite's own message.
[[noreturn]] void raise(const std::string& detail, int rc, const std::string& file,
                        const std::string& what) {
  const std::string where = "database file '" + printable(file) + "'";
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw DatabaseBusy(where + " is locked by another process (" + what + ": " + detail +
                         "); try again once the other writer is done, or raise "
                         "COOL_BUSY_TIMEOUT_MS");
    case SQLITE_READONLY: {
      const std::string why = unwritableReason(file);
      throw ReadOnlyDatabase(where + " cannot be written (" + what + ": " + detail + "); " +
                             (why.empty() ? "check the file's permissions" : why));
    }
    case SQLITE_CANTOPEN:
      if (const std::string why = unwritableReason(file); !why.empty()) {
        throw StorageUnavailable(where + ": " + what + " failed: " + detail + "; " + why);
      }
      [[fallthrough]];
    case SQLITE_FULL:
    case SQLITE_IOERR:
      throw StorageUnavailable(where + ": " + what + " failed: " + detail +
                               "; check the disk and the file system");
    default:
      throw StorageError(where + ": " + what + " failed: " + detail);
  }
}
}  // namespace

Statement::Statement(Connection& conn, const char* sql) : conn_(conn) {
  // The length -1 makes SQLite read up to the terminating NUL, so sql must have one. On failure
  // stmt_ stays null, so the throw leaks nothing although the destructor does not run.
  const int rc =
      sqlite3_prepare_v3(conn.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) conn.fail(rc, "preparing a query");
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  return check(sqlite3_bind_int64(stmt_, i, v));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be gone before the statement is stepped.
// Parameters count from 1, columns from 0.
Statement& Statement::bind(int i, const std::string& v) {
  return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bindValue(int i, const Record::Value& v) {
  return std::visit(
      [&](const auto& x) -> Statement& {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          return bind(i, std::int64_t{x ? 1 : 0});
        else if constexpr (std::is_same_v<T, double>)
          return check(sqlite3_bind_double(stmt_, i, x));
        else
          return bind(i, x);
      },
      v);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() does not return, so no value is needed here.
  conn_.fail(rc, "running a query");
}

std::int64_t Statement::integer(int col) {
  return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) {
  return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) {
  return std::string(view(col));
}

std::string_view Statement::view(int col) {
  // The text is asked for before its size: the call may convert the column, and
  // sqlite3_column_bytes then counts the converted form. NULL becomes an empty view, so isNull()
  // is what tells it from an empty text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p == nullptr
             ? std::string_view()
             : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::isNull(int col) {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// A NULL column comes out as false, 0 or an empty string; callers that must tell the difference
// check isNull() first.
Record::Value Statement::value(int col, StorageType::TypeId type) {
  switch (type) {
    case StorageType::Bool:
      return integer(col) != 0;
    case StorageType::Double:
      return real(col);
    case StorageType::Int32:
    case StorageType::UInt32:
    case StorageType::Int64:
      return integer(col);
    default:
      return text(col);
  }
}

void Statement::reset() {
  // The returned code is ignored because it repeats a failure that step() has already thrown.
  // Parameters left unbound in the next run read as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::check(int rc) {
  if (rc != SQLITE_OK) conn_.fail(rc, "binding a query parameter");
  return *this;
}

namespace {

// The connections of this process to each file, and whether the first of them found no -wal and
// -shm beside it (so that this process made them).
struct OpenFile {
  int connections = 0;
  bool madeSideFiles = false;
};
std::mutex openFilesMutex;  // guards openFiles
std::map<std::string, OpenFile> openFiles;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A connection that cannot write leaves the -wal and -shm it made: SQLite deletes them only
// after a checkpoint, which needs a writer. They are removed here when nothing can be lost and
// nobody uses them: the -wal empty, both this user's own regular files, and no connection of any
// process holding the -shm (each holds a read lock on its "DMS" byte, 128, while it has it open;
// the lock slots before it are taken too), locked while they go.
void removeUnusedSideFiles(const std::string& file) {
  const std::string wal = file + "-wal", shm = file + "-shm";
  struct stat w {
  }, m{};
  if (lstat(wal.c_str(), &w) != 0 || lstat(shm.c_str(), &m) != 0) return;
  if (!S_ISREG(w.st_mode) || !S_ISREG(m.st_mode) || w.st_size != 0) return;
  if (w.st_uid != geteuid() || m.st_uid != geteuid()) return;
  // SQLite gives them the database file's mode: one not writable here is made so to be locked.
  const bool madeWritable =
      (m.st_mode & S_IWUSR) == 0 && chmod(shm.c_str(), m.st_mode | S_IWUSR) == 0;
  const int fd = open(shm.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 120;
  lock.l_len = 9;
  if (fcntl(fd, F_SETLK, &lock) == 0) {
    unlink(wal.c_str());
    unlink(shm.c_str());
  } else if (madeWritable) {
    fchmod(fd, m.st_mode & 07777);
  }
  close(fd);  // and its lock
}

}  // namespace

Connection::Connection(const std::string& file, OpenMode mode,
                       std::chrono::milliseconds busyTimeout)
    : file_(file) {
  {
    std::lock_guard lock(openFilesMutex);
    OpenFile& open = openFiles[file_];
    if (open.connections++ == 0) {
      open.madeSideFiles = !exists(file_ + "-wal") && !exists(file_ + "-shm");
    }
  }
  int flags = mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::create) flags |= SQLITE_OPEN_CREATE;
  // The backend serialises every use of the connection itself: SQLite need not lock again.
  const int rc = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    forget(false);
    throw StorageError("cannot open database file '" + printable(file) + "': " + detail);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

Connection::~Connection() {
  cache_.clear();
  const bool readOnly = db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
  sqlite3_close_v2(db_);
  forget(readOnly);
}

void Connection::forget(bool readOnly) noexcept {
  bool last = false;
  {
    std::lock_guard lock(openFilesMutex);
    auto it = openFiles.find(file_);
    if (it == openFiles.end()) return;
    last = --it->second.connections == 0 && it->second.madeSideFiles;
    if (it->second.connections == 0) openFiles.erase(it);
  }
  if (last && readOnly) removeUnusedSideFiles(file_);
}

void Connection::fail(int rc, const std::string& what) {
  raise(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), rc, file_, what);
}

void Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, sql);
}

void Connection::execQuietly(const char* sql) noexcept {
  sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

// The view is looked up without building a string. A text that fails to prepare leaves no entry
// behind. The reference stays good as the map grows, since the map holds pointers, but two
// overlapping uses of one text would share a single run and its bindings.
Statement& Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    std::string text(sql);
    auto statement = std::make_unique<Statement>(*this, text.c_str());
    it = cache_.emplace(std::move(text), std::move(statement)).first;
  }
  return *it->second;
}

std::int64_t Connection::lastInsertId() {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::readOnly() {
  return sqlite3_db_readonly(db_, "main") == 1;
}

// Steps at most once per advance(), so repeated calls stay on the same row. Call it before reading
// columns and between advances, since advance() merely marks the row as used up.
bool StatementRows::valid() {
  if (stale_) {
    on_ = s_.step();
    stale_ = false;
  }
  return on_;
}

bool StatementRows::value(int col, StorageType::TypeId type, std::int64_t, std::int64_t,
                          Record::Value& out) {
  // On NULL, out keeps its earlier content, so the caller must look at the result.
  if (s_.isNull(col)) return false;
  if (!StorageType::isString(type)) {
    out = s_.value(col, type);
  } else if (auto* text = std::get_if<std::string>(&out)) {
    text->assign(s_.view(col));  // into the string already there, without another
  } else {
    out.emplace<std::string>(s_.view(col));
  }
  return true;
}

// The statements are prepared once: a store is short enough that parsing them would show.
Transaction::Transaction(Connection& c, Kind kind) : c_(c) {
  // A plain BEGIN takes no lock until the first statement touches the database.
  Use begin(c_.cached(kind == write ? "BEGIN IMMEDIATE" : "BEGIN"));
  begin->step();
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    Use rollback(c_.cached("ROLLBACK"));
    rollback->step();
  } catch (const std::exception&) {
    // Nothing was open, or the connection cannot answer: nothing is left to undo.
  }
}

void Transaction::commit() {
  Use commit(c_.cached("COMMIT"));
  commit->step();
  // Set after the step succeeds: if COMMIT throws, done_ is still false and the destructor rolls
  // back.
  done_ = true;
}

}  // namespace cool::detail::sqlite
