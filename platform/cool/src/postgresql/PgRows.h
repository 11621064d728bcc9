// A PostgreSQL query's rows as the layer reads them (Rows): read whole, or through a server-side
// cursor in batches, so that a listing of any size is never held at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../BackendRows.h"
#include "Pg.h"

namespace cool::detail::pg {

//! The rows of a query, read through a server-side cursor in batches of about kBatchBytes, so
//! that no more than a batch is held at once (two when read ahead). A payload value takes four
//! columns: an integer, a real, a text (NULL when long) and a long text's length; a long text is
//! read alone when its row is read. REQUIRES: a transaction is open on the connection while a
//! cursor's stream lives; other statements may run between advances.
class RowStream : public Rows {
 public:
  //! Roughly how many bytes one batch holds.
  static constexpr std::size_t kBatchBytes = 4 << 20;

  //! Declares a cursor for sql. readAhead: each batch is asked for as soon as the one before it
  //! arrives, so the server reads it while the caller works through the rows it has.
  RowStream(Connection& c, const char* sql, const Params& params, bool readAhead = false);
  //! The rows of one result already read whole.
  RowStream(Connection& c, Result r);
  ~RowStream() override;
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  bool valid() override { return row_ < rows_; }
  void advance() override;
  bool isNull(int col) override { return batch_.isNull(row_, col); }
  std::int64_t integer(int col) override { return batch_.integer(row_, col); }
  std::string_view bytes(int col) override { return batch_.bytes(row_, col); }
  bool value(int col, StorageType::TypeId type, std::int64_t objectId, std::int64_t position,
             Record::Value& out) override;

 private:
  std::string fetchSql() const;
  void arrive(Result r);
  void close();

  Connection& c_;
  std::string name_;
  bool open_ = true;
  bool readAhead_ = false;
  std::size_t size_ = 64;  // rows asked for by the next FETCH
  Result batch_;           // holds the current row
  int rows_ = 0, row_ = 0;
  Posted ahead_;                                         // the next batch, on its way
  static inline std::atomic<std::uint64_t> counter_{0};  // cursor names, unique in the process
};

}  // namespace cool::detail::pg
