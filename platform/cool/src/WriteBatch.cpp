// The write batch (IDatabase::beginBatch): one write transaction of the session that the writes
// until its commit go into, each under a savepoint of its own, so that a write that fails undoes
// only itself. The nodes the batch makes or finds are cached for everyone once it is committed.
#include <functional>

#include "Handles.h"
#include "Session.h"
#include "cool/Exception.h"

namespace cool::detail {

using locks::MutexLock;

namespace {

// The batch's transaction lives in the session; this handle ends it.
class WriteBatch : public IWriteBatch {
 public:
  explicit WriteBatch(SessionPtr session) : session_(std::move(session)) {}
  ~WriteBatch() override {
    if (done_) return;
    MutexLock lock(session_->mutex);
    session_->abortBatch();
  }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  void step(const std::function<void()>& writes) override {
    {
      MutexLock lock(session_->mutex);
      session_->openStep();
    }
    try {
      writes();
    } catch (...) {
      MutexLock lock(session_->mutex);
      session_->closeStep(false);
      throw;
    }
    MutexLock lock(session_->mutex);
    session_->closeStep(true);
  }

  void commit() override {
    MutexLock lock(session_->mutex);
    done_ = true;
    session_->commitBatch();
  }

 private:
  SessionPtr session_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<IWriteBatch> batchHandle(SessionPtr session) {
  return std::make_unique<WriteBatch>(std::move(session));
}

void Session::remember(const NodeRow& row) {
  if (batch_) {
    made_.push_back(row);
  } else {
    cache_.add(row);
  }
}

void Session::beginBatch() {
  if (batch_) {
    throw StorageError("a write batch is already open on this database handle: commit it first");
  }
  endWalk();
  batch_ = backend_->beginWrite();
  broken_ = nullptr;
  made_.clear();
  marks_.clear();
}

void Session::commitBatch() {
  // Whatever happens, the batch is over: a failed commit rolls its transaction back.
  std::unique_ptr<WriteTransaction> tx = std::move(batch_);
  std::vector<NodeRow> made = std::exchange(made_, {});
  marks_.clear();
  const std::exception_ptr broken = std::exchange(broken_, nullptr);
  std::unordered_map<std::string, NodeRow> found = std::exchange(batchNodes_, {});
  if (!tx) throw StorageError("this write batch is over: it was committed or rolled back");
  if (broken) std::rethrow_exception(broken);
  tx->commit();
  for (const NodeRow& row : made) cache_.add(row);
  for (const auto& [path, row] : found) cache_.add(row);
}

void Session::abortBatch() {
  batch_.reset();
  made_.clear();
  marks_.clear();
  broken_ = nullptr;
  batchNodes_.clear();
}

void Session::openStep() {
  if (!batch_) throw StorageError("this write batch is over: it was committed or rolled back");
  if (broken_) std::rethrow_exception(broken_);
  try {
    batch_->savepoint();
  } catch (...) {
    broken_ = std::current_exception();
    throw;
  }
  marks_.push_back(made_.size());
}

void Session::closeStep(bool keep) {
  if (!batch_ || marks_.empty()) return;
  if (!keep) {
    made_.resize(marks_.back());  // the nodes it made are gone
    batchNodes_.clear();          // and may have been looked up
  }
  marks_.pop_back();
  try {
    if (keep) {
      batch_->releaseSavepoint();
    } else {
      batch_->rollbackToSavepoint();
    }
  } catch (...) {
    broken_ = std::current_exception();
    if (keep) throw;
  }
}

void Session::refuseInBatch(const char* what) {
  if (batch_) {
    throw StorageError(std::string("cannot ") + what +
                       " while a write batch is open on this handle: commit it first");
  }
}

}  // namespace cool::detail
