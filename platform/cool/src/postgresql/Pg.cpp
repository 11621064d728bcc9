#include "Pg.h"

#include <endian.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "../Path.h"

namespace cool::detail::pg {

namespace {

// libpq's messages span lines ("...failed: ...\n\tIs the server running...?\n"): one line here.
std::string oneLine(const char* text) {
  // A run of blanks becomes one space, written when a further character follows, so blanks at
  // either end vanish.
  std::string out;
  bool blank = false;
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    const bool space = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *p;
  }
  return out;
}

std::string field(const PGresult* r, int code) {
  const char* v = r == nullptr ? nullptr : PQresultErrorField(r, code);
  return v == nullptr ? "" : v;
}

// SQLSTATEs of a server going away or refusing new work: the connection is gone for good.
bool connectionGone(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

std::string Target::describe() const {
  if (host.empty()) {
    return "PostgreSQL server at the default host" + (port.empty() ? "" : ":" + port);
  }
  // A host list as it was written, each host with its port: "H1:P1,H2:P2".
  std::string out = "PostgreSQL server at ";
  std::size_t h = 0, p = 0;
  for (bool first = true; h != std::string::npos; first = false) {
    const std::size_t hEnd = host.find(',', h), pEnd = port.find(',', p);
    const std::string oneHost = host.substr(h, hEnd == std::string::npos ? hEnd : hEnd - h);
    const std::string onePort =
        p == std::string::npos ? "" : port.substr(p, pEnd == std::string::npos ? pEnd : pEnd - p);
    out += (first ? "" : ",") + oneHost + (onePort.empty() ? "" : ":" + onePort);
    h = hEnd == std::string::npos ? hEnd : hEnd + 1;
    p = pEnd == std::string::npos ? pEnd : pEnd + 1;
  }
  return out;
}

// The four arrays grow together, so one index describes one parameter; format 1 means binary. Just
// the pointer is kept: the bytes must live until the statement is sent.
Params& Params::add(unsigned type, const char* data, std::size_t size) {
  types_.push_back(type);
  values_.push_back(data);
  lengths_.push_back(static_cast<int>(size));
  formats_.push_back(1);
  return *this;
}

// Binary integers travel big-endian: 1 goes out as seven zero bytes, then 01. The heap buffer
// stays put when owned_ grows, so the pointer given to add() holds.
Params& Params::int8(std::int64_t v) {
  auto buf = std::make_unique<char[]>(8);
  const std::uint64_t be = htobe64(static_cast<std::uint64_t>(v));
  std::memcpy(buf.get(), &be, 8);
  owned_.push_back(std::move(buf));
  return add(kInt8, owned_.back().get(), 8);
}

Params& Params::int4(std::int32_t v) {
  auto buf = std::make_unique<char[]>(4);
  const std::uint32_t be = htobe32(static_cast<std::uint32_t>(v));
  std::memcpy(buf.get(), &be, 4);
  owned_.push_back(std::move(buf));
  return add(kInt4, owned_.back().get(), 4);
}

Params& Params::float8(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  int8(static_cast<std::int64_t>(bits));
  types_.back() = kFloat8;
  return *this;
}

Params& Params::boolean(bool v) {
  auto buf = std::make_unique<char[]>(1);
  buf[0] = v ? 1 : 0;
  owned_.push_back(std::move(buf));
  return add(kBool, owned_.back().get(), 1);
}

// Copies the value, unlike bytea(), so a temporary may be passed.
Params& Params::text(std::string_view v) {
  auto buf = std::make_unique<char[]>(v.size() + 1);
  std::memcpy(buf.get(), v.data(), v.size());
  owned_.push_back(std::move(buf));
  return add(kText, owned_.back().get(), v.size());
}

Params& Params::bytea(std::string_view v) {
  // libpq sends a NULL pointer as SQL NULL: an empty value needs a non-null one.
  return add(kBytea, v.empty() ? "" : v.data(), v.size());
}

Params& Params::null(unsigned type) {
  return add(type, nullptr, 0);
}

void Result::Clear::operator()(pg_result* r) const {
  PQclear(r);
}

Result::Result(pg_result* r) : r_(r) {}

pg_result* Result::get() const {
  return r_.get();
}

pg_result* Result::release() {
  return r_.release();
}

int Result::rows() const {
  return r_ ? PQntuples(r_.get()) : 0;
}

bool Result::isNull(int row, int col) const {
  return PQgetisnull(r_.get(), row, col) != 0;
}

// The width picks the decoding, so one reader serves int8, int4, int2 and bool columns. Casting to
// the signed type of the same width before widening keeps the sign: an int2 of FF FF gives -1, not
// 65535. SQL NULL has length 0 and reads as 0; isNull() tells it from a real zero.
std::int64_t Result::integer(int row, int col) const {
  const char* p = PQgetvalue(r_.get(), row, col);
  switch (PQgetlength(r_.get(), row, col)) {
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<std::int64_t>(be64toh(v));
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<std::int32_t>(be32toh(v));
    }
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return static_cast<std::int16_t>(be16toh(v));
    }
    case 1:
      return p[0] != 0;
    default:
      return 0;
  }
}

double Result::real(int row, int col) const {
  std::uint64_t v;
  std::memcpy(&v, PQgetvalue(r_.get(), row, col), 8);
  v = be64toh(v);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// The view points into the result's memory and dies with this Result.
std::string_view Result::bytes(int row, int col) const {
  return std::string_view(PQgetvalue(r_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}

namespace {
constexpr std::uint32_t kInt8Oid = 20;
}  // namespace

// The binary form of an array: its dimensions, whether it holds NULLs and its element type, each
// dimension's size and lower bound, then each element's length and bytes.
Result::Int8Array Result::int8Array(int row, int col) const {
  Int8Array out;
  const std::string_view b = bytes(row, col);
  const auto malformed = [] {
    return StorageError("the server sent an int8[] this build cannot read");
  };
  const auto word = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return be32toh(v);
  };
  if (b.size() < 12 || word(0) > 1 || word(8) != kInt8Oid) throw malformed();
  if (word(0) == 0) return out;  // empty
  if (b.size() < 20 || word(4) != 0) throw malformed();
  const std::size_t count = word(12);
  if (b.size() != 20 + count * 12) throw malformed();
  for (std::size_t i = 0; i < count; ++i) {
    if (word(20 + i * 12) != 8) throw malformed();
  }
  out.data_ = b.data() + 20;
  out.size_ = count;
  return out;
}

std::int64_t Result::Int8Array::operator[](std::size_t i) const {
  std::uint64_t v;
  std::memcpy(&v, data_ + i * 12 + 4, 8);
  return static_cast<std::int64_t>(be64toh(v));
}

std::size_t Result::memory() const {
  return r_ ? PQresultMemorySize(r_.get()) : 0;
}

Connection::Connection(Target target, SessionSettings settings)
    : target_(std::move(target)), settings_(std::move(settings)) {
  connect();
}

Connection::~Connection() {
  land();
  PQfinish(conn_);
}

void Connection::connect() {
  // Keywords, not a connection string: nothing in a value can add a setting of its own.
  std::vector<const char*> keys, values;
  // An empty value is left out, so libpq falls back to its environment variable or default. Just
  // the pointer is kept: each value must outlive the connect call.
  auto set = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  set("host", target_.host);
  set("port", target_.port);
  set("user", target_.user);
  set("target_session_attrs", settings_.targetSessionAttrs);
  // Named locals, because a temporary string would be gone before the connect call reads the
  // pointer set() stored.
  const std::string app = "cool", encoding = "UTF8";
  set("fallback_application_name", app);
  set("client_encoding", encoding);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    // The message is copied before PQfinish frees the connection that owns it.
    const std::string why = oneLine(conn_ == nullptr ? "out of memory" : PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw ConnectionLost("cannot connect to the " + target_.describe() + ": " + why +
                         " (the password, if one is needed, comes from ~/.pgpass or PGPASSFILE)");
  }
  // The schema goes in as an escaped identifier inside a bound value: never into SQL text.
  const std::string searchPath = quoteIdentifier(settings_.schema);
  Params p;
  p.text(searchPath)
      .text(std::to_string(settings_.lockTimeout.count()) + "ms")
      .text(settings_.readOnly ? "on" : "off");
  // Commits wait for the server's disk whatever the server's default: stores are durable.
  once(
      "SELECT set_config('search_path', $1, false), set_config('lock_timeout', $2, false),"
      " set_config('default_transaction_read_only', $3, false),"
      " set_config('synchronous_commit', 'on', false),"
      " set_config('client_min_messages', 'warning', false),"
      // The layer's queries are index look-ups and scans in index order: compiling them costs
      // more than it could save (a third of a 100,000-node listing).
      " set_config('jit', 'off', false)",
      p, "setting up the session");
  // Reached after the whole setup succeeded, so a failed reconnect leaves the count as it was.
  ++generation_;
}

int Connection::backendPid() const {
  return lost() ? 0 : PQbackendPID(conn_);
}

std::vector<Notification> Connection::notifications() {
  land();
  if (lost() || PQconsumeInput(conn_) == 0) fail(nullptr, "reading change notices");
  std::vector<Notification> out;
  while (PGnotify* n = PQnotifies(conn_)) {
    out.push_back(Notification{n->be_pid, n->extra == nullptr ? "" : n->extra});
    PQfreemem(n);
  }
  return out;
}

std::string Connection::quoteIdentifier(const std::string& name) {
  char* quoted = lost() ? nullptr : PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) fail(nullptr, "quoting a name");
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

// Cuts off the fixed words that describe() begins with; the two texts must change together.
std::string Connection::describeSchema() const {
  return "PostgreSQL schema '" + printable(settings_.schema) + "' at " +
         target_.describe().substr(std::strlen("PostgreSQL server at "));
}

// Reports what libpq last noticed, without traffic: a dead server shows up after some call has
// failed.
bool Connection::lost() const {
  return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

// A posted statement is landed first, so its outcome survives for take(). The names are forgotten
// because the new session knows none of them, and run() would execute a missing statement.
void Connection::reconnect() {
  land();
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  connect();
}

Result Connection::exec(const std::string& sql, const char* what) {
  land();
  if (lost()) fail(nullptr, what);
  return check(PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1), what);
}

// Prepares a text on first use in a session, then executes it by name. The name is cached after
// the server accepts it, so a failed preparation is tried again. The first call fixes the
// parameter types: later calls with the same text must match them.
Result Connection::run(const char* sql, const Params& params, const char* what) {
  land();
  if (lost()) fail(nullptr, what);
  auto it = prepared_.find(std::string_view(sql));
  if (it == prepared_.end()) {
    const std::string name = "cool" + std::to_string(prepared_.size() + 1);
    check(PQprepare(conn_, name.c_str(), sql, params.size(), params.types()), what);
    it = prepared_.emplace(sql, name).first;
  }
  return check(PQexecPrepared(conn_, it->second.c_str(), params.size(), params.values(),
                              params.lengths(), params.formats(), 1),
               what);
}

Result Connection::once(const std::string& sql, const Params& params, const char* what) {
  land();
  if (lost()) fail(nullptr, what);
  return check(PQexecParams(conn_, sql.c_str(), params.size(), params.types(), params.values(),
                            params.lengths(), params.formats(), 1),
               what);
}

// One runAll on its way: what was sent for each statement, then what came back.
struct Connection::Pipeline {
  explicit Pipeline(std::size_t n) : names(n), preparing(n, false), results(n), failed(n) {}
  std::vector<std::string> names;  // the prepared statement's name, for a prepared one
  std::vector<bool> preparing;     // sent behind its preparation
  bool sent = true;                // every statement and the sync went out
  std::vector<Result> results;
  std::size_t failed;  // the first statement that failed, or the count
  Result failure;      // its result, when one came
};

// Sends the whole batch before reading, which saves a round trip per statement, then reads in the
// same order. If the second of three fails, failed becomes 1, the server skips the third, and the
// throw carries the second's what.
std::vector<Result> Connection::runAll(const std::vector<Statement>& statements,
                                       std::size_t* failedAt) {
  land();
  if (failedAt != nullptr) *failedAt = 0;
  if (lost() || PQenterPipelineMode(conn_) == 0) fail(nullptr, statements.begin()->what);
  Pipeline p(statements.size());
  for (std::size_t i = 0; i < statements.size() && p.sent; ++i) send(statements[i], i, p);
  // After an error the server skips everything up to this sync, then accepts work again.
  p.sent = p.sent && PQpipelineSync(conn_) != 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!p.sent || lost()) {
      // No result will come for i, but an earlier failure stays the one reported: with 1 recorded
      // and the link lost at 2, min keeps 1.
      p.failed = std::min(p.failed, i);
      break;
    }
    receive(statements[i], i, p);
  }
  // Pipeline mode can be left once every result, the sync included, has been read.
  if (p.sent && !lost()) skipToSync();
  PQexitPipelineMode(conn_);
  if (failedAt != nullptr) *failedAt = p.failed;
  if (p.failed < statements.size()) fail(p.failure.release(), statements[p.failed].what);
  return std::move(p.results);
}

// Sends statement i, behind its preparation when this connection has not made it yet.
void Connection::send(const Statement& st, std::size_t i, Pipeline& p) {
  const Params& params = *st.params;
  if (!st.prepared) {
    p.sent = PQsendQueryParams(conn_, st.sql, params.size(), params.types(), params.values(),
                               params.lengths(), params.formats(), 1) != 0;
    return;
  }
  if (auto it = prepared_.find(std::string_view(st.sql)); it != prepared_.end()) {
    p.names[i] = it->second;
  } else {
    // prepared_ does not grow until receive(), so the index keeps names in one batch apart: with 4
    // cached, statements 0 and 2 become cool5_0 and cool5_2. The underscore keeps them clear of
    // run()'s cool5.
    p.names[i] = "cool" + std::to_string(prepared_.size() + 1) + "_" + std::to_string(i);
    p.preparing[i] = true;
    p.sent = PQsendPrepare(conn_, p.names[i].c_str(), st.sql, params.size(), params.types()) != 0;
  }
  p.sent = p.sent && PQsendQueryPrepared(conn_, p.names[i].c_str(), params.size(), params.values(),
                                         params.lengths(), params.formats(), 1) != 0;
}

// The next result of the pipeline; the NULL that ends each statement's results is passed over.
pg_result* Connection::nextResult() {
  pg_result* r = PQgetResult(conn_);
  // Without reading to the NULL, the next call would return it in place of the following
  // statement's result.
  if (r != nullptr) {
    while (pg_result* extra = PQgetResult(conn_)) PQclear(extra);
  }
  return r;
}

namespace {
bool succeeded(pg_result* r) {
  const ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}
}  // namespace

// Reads statement i's results, in the order sent: its preparation's, then its own. The first
// failure is kept; the statements the server skipped after it are dropped.
void Connection::receive(const Statement& st, std::size_t i, Pipeline& p) {
  Result r(nextResult());
  if (p.preparing[i]) {
    if (succeeded(r.get())) {
      prepared_.emplace(st.sql, p.names[i]);
      r = Result(nextResult());
    } else {
      // Read all the same, or statement i+1 would be given this result.
      Result skipped(nextResult());  // the statement, skipped
    }
  }
  if (succeeded(r.get())) {
    p.results[i] = std::move(r);
  } else if (p.failed == p.results.size()) {
    // The failed index equals the count until the first failure, so results of skipped statements
    // do not replace the real cause.
    p.failed = i;
    p.failure = std::move(r);
  }
}

// Reads up to the sync that ends the pipeline.
void Connection::skipToSync() {
  while (pg_result* r = PQgetResult(conn_)) {
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
}

// Returns without waiting for the server's answer. posted_ holds until the handle is taken or
// dropped, inFlight_ just until the results are read, so other statements may run in between but a
// second post() throws.
Posted Connection::post(const std::string& sql, const Params& params, const char* what) {
  if (posted_) throw std::logic_error("a statement is already posted on this connection");
  land();
  posted_ = true;
  postedWhat_ = what;
  postedResult_.reset();
  postedError_ = nullptr;
  if (lost() || PQsendQueryParams(conn_, sql.c_str(), params.size(), params.types(),
                                  params.values(), params.lengths(), params.formats(), 1) == 0) {
    // Kept as the failure take() reports.
    try {
      fail(nullptr, what);
    } catch (...) {
      postedError_ = std::current_exception();
    }
    // A failed send also yields a handle; inFlight_ stays false, so land() has nothing to read.
    return Posted(this);
  }
  inFlight_ = true;
  return Posted(this);
}

// Waits for the posted statement and stores its Result or exception. Nothing is thrown here,
// because the caller may be a destructor or an unrelated statement: the failure belongs to whoever
// calls take().
void Connection::land() noexcept {
  if (!inFlight_) return;
  inFlight_ = false;
  // The last result is the statement's; a NULL ends them.
  pg_result* last = nullptr;
  while (pg_result* r = PQgetResult(conn_)) {
    PQclear(last);
    last = r;
  }
  try {
    postedResult_ = check(last, postedWhat_);
  } catch (...) {
    postedError_ = std::current_exception();
  }
}

Posted::Posted(Posted&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}

Posted& Posted::operator=(Posted&& other) noexcept {
  if (this != &other) {
    Posted dropped(std::move(*this));
    c_ = std::exchange(other.c_, nullptr);
  }
  return *this;
}

// A handle dropped untaken still waits for its statement, then discards the outcome, error
// included, so that the connection can post again.
Posted::~Posted() {
  if (c_ == nullptr) return;
  c_->land();
  c_->posted_ = false;
  c_->postedResult_.reset();
  c_->postedError_ = nullptr;
}

void Posted::receive() {
  if (c_ == nullptr || !c_->inFlight_) return;
  // A failure here is the result's, and take() tells it.
  if (PQconsumeInput(c_->conn_) != 0) PQisBusy(c_->conn_);
}

// Needs a handle not yet taken or moved from. Emptying it first leaves its destructor nothing to
// do, and posted_ is cleared before the rethrow, so another post() may follow a failure.
Result Posted::take() {
  Connection& c = *std::exchange(c_, nullptr);
  c.land();
  c.posted_ = false;
  if (c.postedError_) std::rethrow_exception(std::exchange(c.postedError_, nullptr));
  Result r = std::move(*c.postedResult_);
  c.postedResult_.reset();
  return r;
}

// A link that breaks here may have done so after the server committed. Other errors are the
// server's own answer and pass unchanged.
void Connection::commit() {
  try {
    exec("COMMIT", "committing");
  } catch (const ConnectionLost& e) {
    throw ConnectionLost(std::string(e.what()) +
                         ": the commit's outcome is unknown; check what the database holds "
                         "before repeating the change");
  }
}

// The outcome is ignored: when the connection is lost, the server rolls back by itself.
void Connection::execQuietly(const char* sql) noexcept {
  land();
  if (!lost()) PQclear(PQexec(conn_, sql));
}

// Takes over r: success wraps it in the Result, otherwise fail() clears it and throws.
Result Connection::check(pg_result* r, const char* what) {
  const ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Result(r);
  fail(r, what);
}

// Picks the exception type from the SQLSTATE. The lost connection is tested first, so it wins over
// the other classes.
void Connection::fail(pg_result* r, const char* what) {
  Result owned(r);  // cleared on the way out
  const std::string state = field(r, PG_DIAG_SQLSTATE);
  std::string message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty())
    message = oneLine(conn_ == nullptr ? "no connection" : PQerrorMessage(conn_));
  const std::string where = target_.describe();
  // An error libpq made itself (no SQLSTATE: only the server sends one) is the connection
  // failing under the statement, as "server closed the connection unexpectedly" is.
  const bool fromLibpq = state.empty() && r != nullptr;
  if (lost() || connectionGone(state) || fromLibpq) {
    throw ConnectionLost("lost the connection to the " + where + " (" + what + ": " + message +
                         ")");
  }
  const std::string schema = describeSchema();
  const std::string detail = " (" + std::string(what) + ": " + message + ")";
  // Lock timeout, serialization failure and deadlock: the same work may succeed when repeated.
  if (state == "55P03" || state == "40001" || state == "40P01") {
    throw DatabaseBusy(schema + " is locked by another process" + detail +
                       "; try again once the other writer is done, or raise COOL_BUSY_TIMEOUT_MS");
  }
  if (state == "25006" || state == "42501") {
    throw ReadOnlyDatabase(schema + " cannot be written" + detail +
                           "; the server or the user is read-only");
  }
  // Whole classes by prefix: 53 is insufficient resources, such as 53100 for a full disk, and 58
  // is system errors.
  if (state.rfind("53", 0) == 0 || state.rfind("58", 0) == 0) {
    throw StorageUnavailable(schema + ": " + what + " failed: " + message +
                             "; check the database server's disk and resources");
  }
  throw StorageError(schema + ": " + what + " failed: " + message);
}

// If the begin statement throws, the object was never constructed and its destructor sends no
// ROLLBACK.
Transaction::Transaction(Connection& c, const char* begin) : c_(c) {
  c_.exec(begin, "beginning a transaction");
}

// Leaving the scope without commit(), by return or exception, undoes the work.
Transaction::~Transaction() {
  if (!done_) c_.execQuietly("ROLLBACK");
}

void Transaction::commit() {
  done_ = true;  // whatever happens now, there is nothing left to roll back
  c_.commit();
}

}  // namespace cool::detail::pg
