/*
 * Serves a query's rows from one current batch, whether the query was read whole or comes through
 * a server-side cursor. Both constructors and advance() hand each result to arrive(), which makes
 * it the current batch, sizes the next FETCH and closes the cursor after the last one. The
 * accessors read the row advance() stopped at, so valid() must hold before they are used.
 */
#include "PgRows.h"

#include <algorithm>

namespace cool::detail::pg {

namespace {
const char* const kLongText =
    "SELECT text_value FROM cool_values WHERE object_id = $1 AND position = $2";
}  // namespace

RowStream::RowStream(Connection& c, const char* sql, const Params& params, bool readAhead)
    : c_(c), name_("cool_cursor" + std::to_string(++counter_)), readAhead_(readAhead) {
  c_.once("DECLARE " + name_ + " NO SCROLL CURSOR FOR " + sql, params, "opening a cursor");
  arrive(c_.exec(fetchSql(), "reading a cursor"));
}

RowStream::RowStream(Connection& c, Result r) : c_(c), open_(false) {
  arrive(std::move(r));
}

RowStream::~RowStream() {
  ahead_ = Posted();  // its result, if any, is read and dropped
  if (open_) c_.execQuietly(("CLOSE " + name_).c_str());
}

void RowStream::advance() {
  if (++row_ < rows_) {
    // The next batch keeps arriving while this one is worked through.
    if (readAhead_ && row_ % 128 == 0) ahead_.receive();
    return;
  }
  // With the cursor closed the batch is released and both counters return to 0, so valid() stays
  // false however often this is called again.
  if (!open_) {
    batch_ = Result();
    rows_ = row_ = 0;
    return;
  }
  arrive(readAhead_ ? ahead_.take() : c_.exec(fetchSql(), "reading a cursor"));
}

bool RowStream::value(int col, StorageType::TypeId type, std::int64_t objectId,
                      std::int64_t position, Record::Value& out) {
  switch (type) {
    case StorageType::Bool:
      if (isNull(col)) return false;
      out = integer(col) != 0;
      return true;
    case StorageType::Double:
      if (isNull(col + 1)) return false;
      out = batch_.real(row_, col + 1);
      return true;
    case StorageType::Int32:
    case StorageType::UInt32:
    case StorageType::Int64:
      if (isNull(col)) return false;
      out = integer(col);
      return true;
    default:
      if (!isNull(col + 2)) {
        out = std::string(bytes(col + 2));
        return true;
      }
      // No inline text and no length means the value itself is NULL; a length alone marks a long
      // text, fetched below.
      if (isNull(col + 3)) return false;
      {
        Params p;
        p.int8(objectId).int4(static_cast<std::int32_t>(position));
        const Result r = c_.run(kLongText, p, "reading a long text");
        if (r.rows() == 0) return false;
        out = std::string(r.bytes(0, 0));
      }
      return true;
  }
}

std::string RowStream::fetchSql() const {
  return "FETCH " + std::to_string(size_) + " FROM " + name_;
}

// Takes a batch; a short one was the last. The next batch is sized on this one's bytes per row,
// and, reading ahead, asked for before this one is worked through.
void RowStream::arrive(Result r) {
  const std::size_t rows = static_cast<std::size_t>(r.rows());
  // Must precede the resizing below: size_ is still what this batch was asked for. Exactly 64 rows
  // for a FETCH of 64 is not the last; an empty batch then ends the stream.
  const bool last = !open_ || rows < size_;
  if (rows > 0) {
    const std::size_t perRow = std::max<std::size_t>(r.memory() / rows, 1);
    // For example, 64 rows in 65536 bytes make 1024 per row, so 4096 rows next.
    size_ = std::clamp<std::size_t>(kBatchBytes / perRow, 16, 16384);
  }
  batch_ = std::move(r);
  rows_ = batch_.rows();
  row_ = 0;
  if (last) {
    close();
  } else if (readAhead_) {
    ahead_ = c_.post(fetchSql(), Params(), "reading a cursor");
  }
}

void RowStream::close() {
  if (open_) c_.exec("CLOSE " + name_, "closing a cursor");
  open_ = false;
}

}  // namespace cool::detail::pg
