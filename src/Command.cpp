#include "Command.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Console.h"
#include "Lease.h"
#include "Objects.h"
#include "Snapshot.h"
#include "Status.h"
#include "conditions/Condition.h"
#include "conditions/Escape.h"
#include "conditions/Names.h"
#include "cool/Exception.h"

int newCond = 0;

namespace {
// Pauses between attempts of a command that failed for a reason that may pass.
constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{10000};

// The answer to a command's sender (docs/wire-protocol.md): its outcome, the command's folder
// and start (null when the payload could not be read), whether this command created the
// folder, and what went wrong for refused and retrying.
std::string answerText(const char* outcome, const cond::CommandPayload* payload, bool created,
                       const std::string& reason = {}) {
  nlohmann::json j{{"outcome", outcome},
                   {"folder", payload ? nlohmann::json(payload->folder) : nlohmann::json()},
                   {"start", payload ? nlohmann::json(payload->intervalStart) : nlohmann::json()},
                   {"created", created}};
  if (!reason.empty()) j["reason"] = reason;
  // A folder or message that is not UTF-8 is shown with replacement characters: JSON is text.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::size_t batchLimitFromEnv() {
  const char* text = std::getenv("CONDITIONS_BATCH");
  if (text == nullptr || *text == '\0') return 1;
  // The command link takes only what is already waiting: the most it may take is the best bound.
  if (std::string_view(text) == "auto") return DimCommand::kMostBatched;
  std::size_t n = 0;
  bool valid = true;
  for (const char* c = text; *c != '\0' && valid; ++c) {
    valid = *c >= '0' && *c <= '9' && n <= DimCommand::kMostBatched;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  if (!valid || n == 0 || n > DimCommand::kMostBatched) {
    throw std::invalid_argument(
        "CONDITIONS_BATCH='" + cond::escaped(text) + "' is not a whole number from 1 to " +
        std::to_string(DimCommand::kMostBatched) +
        " or auto (the most commands stored in one commit; auto: whatever is waiting, up to " +
        std::to_string(DimCommand::kMostBatched) + "; 1, the default, stores them one by one)");
  }
  return n;
}

Command::Command(boost::shared_ptr<cool::IDatabase> db, std::size_t batchLimit,
                 ObjectTopics* objects)
    : DimCommand(cond::kCommandName, cond::kCommandFormat, cond::kMaxPayload),
      db_(std::move(db)),
      objects_(objects) {
  setBatchLimit(batchLimit);
#ifdef CONDITIONS_FAULT_TESTS
  // Only in a build for the fault tests: a package's server never kills itself.
  if (const char* at = std::getenv("CONDITIONS_TEST_KILL_AT")) killAt_ = at;
#endif
}

Command::~Command() = default;

void Command::commandHandler() {
  cond::holdLease();  // none stored while another server may hold the lease
  // The whole command, retries included, apart from the follower's looks (Snapshot.h).
  const std::lock_guard lists(conditionsMutex);
  if (const auto payload = decoded()) {
    printHeader(*payload);
    handleAlone(*payload, false);
  }
}

std::optional<cond::CommandPayload> Command::decoded() {
  try {
    return cond::decodeCommandPayload(static_cast<const char*>(getData()),
                                      static_cast<std::size_t>(getSize()));
  } catch (const cond::WireError& e) {
    say(std::string("... refused ") + cond::kCommandName + ": " + cond::escaped(e.what()));
    cond::ServerStatus::instance().countOutcome("refused");
    reply("refused", nullptr, false, e.what());
    return std::nullopt;
  }
}

void Command::printHeader(const cond::CommandPayload& payload) {
  // One write for the header's lines, out before the store begins.
  printLineLater("");
  printLineLater("... updating condition in FOLDER: " + cond::escaped(payload.folder));
  printLineLater("");
  if (!getSender().empty()) printLineLater("... sent by: " + cond::escaped(getSender()));
  if (!gathering_) flushConsole();
}

void Command::reply(const char* outcome, const cond::CommandPayload* payload, bool created,
                    const std::string& reason) {
  if (answerWanted()) answer(answerText(outcome, payload, created, reason));
}

void Command::handleAlone(const cond::CommandPayload& payload, bool uncertain) {
  cond::ServerStatus& status = cond::ServerStatus::instance();
  const cool::ValidityKey since = payload.startKey();
  // A failure that may pass (a lock, a full disk, a lost database) is retried until the store
  // succeeds: the command was acknowledged to its sender, and later ones wait in the broker
  // meanwhile. Any other error ends this command only; the server goes on serving. A store that
  // finds its own object already there (a resent command, or a retry after a commit whose answer
  // was lost) has succeeded, and the lists are made true as after any store. uncertain: an
  // earlier attempt (or the batch this command was in) failed in a way that may have committed.
  bool stored = false, already = false, created = false;
  if (!uncertain && refusedForLists(payload, nullptr)) return;
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    try {
      if (!stored) {
        const int before = newCond;
        try {
          cond::storeCondition(*db_, payload.folder, since, payload.text, [&](bool creating) {
            newCond = creating ? 1 : before;
            created = creating;
            if (creating) unlisted_.insert(payload.folder);
          });
        } catch (const cool::InsertionIntoPast&) {
          if (!cond::holdsLatest(*db_, payload.folder, since, payload.text, !uncertain)) throw;
          already = true;
        }
        stored = true;
      }
      publishStored(payload);
      if (already) {
        printLine("... already stored: the folder's latest object has this start and this text");
      }
      status.countOutcome(already ? "already-stored" : "stored");
      reply(already ? "already-stored" : "stored", &payload, created && stored, listsHeldBack());
      return;
    } catch (const cool::TransientError& e) {
      const std::string reason = e.what();
      printLine("... update failed: " + cond::escapedMessage(reason) + "; retrying");
      status.countRetry();
      uncertain = true;
      reply("retrying", &payload, false, reason);
      std::this_thread::sleep_for(pause);
    } catch (const std::exception& e) {
      const std::string reason = e.what();
      printLine("... update failed: " + cond::escapedMessage(reason));
      status.countOutcome(!stored ? "refused" : already ? "already-stored" : "stored");
      // Stored but the lists or the object topic could not be published: the next command's
      // rebuild makes the lists true, the next store or pass the topic.
      if (stored) {
        reply(already ? "already-stored" : "stored", &payload, created,
              "the lists or the object topic could not be republished: " + reason);
      } else {
        reply("refused", &payload, false, reason);
      }
      return;
    }
  }
}

void Command::publishStored(const cond::CommandPayload& payload) {
  if (newCond == 1 || listsOutdatedBy(payload.folder, payload.text)) {
    // With the folders an earlier command made and failed to list (its store failed after).
    std::vector<std::string> paths(unlisted_.begin(), unlisted_.end());
    paths.push_back(payload.folder);
    updateLists(db_, paths);
    unlisted_.clear();
    newCond = 0;
  }
  // Before the answer, on the same links: a sender told "stored" can rely on readers having it.
  if (objects_ != nullptr) objects_->stored(*db_, payload.folder, cond::kChannel);
}

void Command::batchHandler() {
  if (batchesStored_ > 0) killIfAt("after-acks");  // the first batch's acknowledgements are out
  if (batchSize() == 1 || db_->isReadOnly()) {
    DimCommand::batchHandler();  // one by one: a read-only database refuses each
    return;
  }
  cond::holdLease();
  const std::lock_guard lists(conditionsMutex);
  for (std::size_t i = 0; i < batchSize();) i = handleSegment(i);
}

std::size_t Command::handleSegment(std::size_t first) {
  std::vector<Held> held;
  std::unique_ptr<cool::IWriteBatch> batch;
  std::optional<std::pair<std::size_t, cond::CommandPayload>> alone;
  const int newCondBefore = newCond;
  std::size_t i = first;
  ListGrowth growth;  // what the batch's stores add to the lists
  gathering_ = true;  // the batch's lines go out together, before its commit
  while (i < batchSize() && !alone) {
    const std::size_t index = i++;
    selectCommand(index);
    auto payload = decoded();
    if (!payload) continue;
    printHeader(*payload);
    if (refusedForLists(*payload, &growth)) continue;
    if (!batch) {
      try {
        batch = db_->beginBatch();
      } catch (const std::exception&) {
        // A lock, say: this one alone, tried until the database takes it, as without batches.
        alone.emplace(index, std::move(*payload));
        break;
      }
    }
    bool created = false;
    const int before = newCond;
    try {
      const auto store = [&] {
        cond::storeCondition(*db_, payload->folder, payload->startKey(), payload->text,
                             [&](bool creating) {
                               newCond = creating ? 1 : before;
                               created = creating;
                               if (creating) unlisted_.insert(payload->folder);
                             });
      };
      // Into an existing folder a command is one write, under its own savepoint already; one
      // that creates the folder is a step, so that a refusal undoes the folder too.
      if (db_->existsFolder(payload->folder)) {
        store();
      } else {
        batch->step(store);
      }
      held.push_back({index, std::move(*payload), created});
    } catch (const cool::InsertionIntoPast&) {
      // Perhaps a command resent after its commit: told apart once the batch is committed, by
      // what the database holds then.
      alone.emplace(index, std::move(*payload));
    } catch (const cool::TransientError& e) {
      // The batch may have gone with its connection: its commands are stored one by one, each
      // retried until it is stored, this one last.
      printLine("... update failed: " + cond::escapedMessage(e.what()) +
                "; storing the batch's commands one by one");
      batch.reset();
      newCond = newCondBefore;
      storeOneByOne(held, false);
      held.clear();
      alone.emplace(index, std::move(*payload));
    } catch (const std::exception& e) {
      // Refused: its step undid what it wrote, the others stand.
      const std::string reason = e.what();
      say("... update failed: " + cond::escapedMessage(reason));
      cond::ServerStatus::instance().countOutcome("refused");
      reply("refused", &*payload, false, reason);
    }
  }
  gathering_ = false;
  flushConsole();
  if (batch) {
    if (held.size() > 1) killIfAt("before-commit");
    bool committed = false;
    try {
      batch->commit();
      committed = true;
    } catch (const std::exception& e) {
      // Nothing is acknowledged before the commit: the commands are stored one by one now. A
      // commit whose outcome is unknown (a lost connection) may have stored them: a store that
      // finds its own object then answers already-stored.
      printLine("... update failed: " + cond::escapedMessage(e.what()) + "; the batch of " +
                std::to_string(held.size()) +
                " commands was not committed: storing them one by one");
      newCond = newCondBefore;
      storeOneByOne(held, true);
    }
    if (committed) {
      if (held.size() > 1) {
        ++batchesStored_;
        killIfAt("after-commit");
        printLine("... " + std::to_string(held.size()) + " commands stored by one commit");
      }
      finish(held);
    }
  }
  if (alone) {
    selectCommand(alone->first);
    handleAlone(alone->second, false);
  }
  return i;
}

void Command::storeOneByOne(const std::vector<Held>& held, bool uncertain) {
  for (const Held& h : held) {
    selectCommand(h.index);
    printHeader(h.payload);
    handleAlone(h.payload, uncertain);
  }
}

void Command::finish(const std::vector<Held>& held) {
  // One rebuild for the whole batch, when any of its stores made the lists wrong; retried while
  // the database cannot be read for a reason that may pass, as a single command's is.
  std::string failure;
  std::size_t published = 0;           // object topics published, in the batch's order
  std::set<std::string_view> folders;  // those published (views into held)
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    try {
      bool rebuild = newCond == 1;
      for (std::size_t k = 0; k < held.size() && !rebuild; ++k) {
        rebuild = listsOutdatedBy(held[k].payload.folder, held[k].payload.text);
      }
      if (rebuild) {
        // The batch's folders changed in memory at once: one publication for the batch.
        std::vector<std::string> stored(unlisted_.begin(), unlisted_.end());
        for (const Held& h : held) stored.push_back(h.payload.folder);
        updateLists(db_, stored);
        unlisted_.clear();
        newCond = 0;
      }
      // Each folder once: read after the commit, its object is the batch's last into it.
      for (; published < held.size() && objects_ != nullptr; ++published) {
        const std::string& folder = held[published].payload.folder;
        if (folders.count(folder) != 0) continue;
        objects_->stored(*db_, folder, cond::kChannel);  // a retry starts again here
        folders.insert(folder);
      }
      break;
    } catch (const cool::TransientError& e) {
      printLine("... update failed: " + cond::escapedMessage(e.what()) + "; retrying");
      cond::ServerStatus::instance().countRetry();
      std::this_thread::sleep_for(pause);
    } catch (const std::exception& e) {
      failure = e.what();
      printLine("... update failed: " + cond::escapedMessage(failure));
      break;
    }
  }
  for (const Held& h : held) {
    selectCommand(h.index);
    cond::ServerStatus::instance().countOutcome("stored");
    reply("stored", &h.payload, h.created,
          failure.empty() ? listsHeldBack()
                          : "the lists or the object topic could not be republished: " + failure);
  }
}

bool Command::refusedForLists(const cond::CommandPayload& payload, ListGrowth* batch) {
  ListGrowth alone;
  const std::string why = listsWouldOverflow(payload.folder, payload.text, batch ? *batch : alone);
  if (why.empty()) return false;
  say("... refused: " + why);
  cond::ServerStatus::instance().countOutcome("refused");
  reply("refused", &payload, false, why);
  return true;
}

void Command::say(std::string_view line) {
  if (gathering_) {
    printLineLater(line);
  } else {
    printLine(line);
  }
}

void Command::killIfAt(const char* point) {
  if (killAt_ == point) ::raise(SIGKILL);
}
