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
std::string answerText(cond::Outcome outcome, const cond::CommandPayload* payload, bool created,
                       const std::string& reason) {
  nlohmann::json j{{"outcome", cond::outcomeWord(outcome)},
                   {"folder", payload ? nlohmann::json(payload->folder) : nlohmann::json()},
                   {"start", payload ? nlohmann::json(payload->intervalStart) : nlohmann::json()},
                   {"created", created}};
  if (!reason.empty()) j["reason"] = reason;
  // A folder or message that is not UTF-8 is shown with replacement characters: JSON is text.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs attempt until it ends without a failure that may pass (a lock, a full disk, a lost
// database), pausing after each such failure from 100 ms up to 10 s, doubled each time. Each is
// printed and counted as a retry, then told to retried (its reason) before the pause; any other
// exception passes through. Every attempt is a command's, under conditionsMutex.
template <typename Attempt, typename Retried>
auto retryTransient(const Attempt& attempt, const Retried& retried) REQUIRES(conditionsMutex) {
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    try {
      return attempt();
    } catch (const cool::TransientError& e) {
      const std::string reason = e.what();
      printLine("... update failed: " + cond::escapedMessage(reason) + "; retrying");
      cond::ServerStatus::instance().countOutcome(cond::Outcome::retrying);
      retried(reason);
      std::this_thread::sleep_for(pause);
    }
  }
}

// The console line of a store that failed, for good.
std::string failedLine(const std::string& reason) {
  return "... update failed: " + cond::escapedMessage(reason);
}

// A stored command's answer when the lists or the object topic could not be published after.
constexpr char kNotRepublished[] = "the lists or the object topic could not be republished: ";
}  // namespace

Command::Command(boost::shared_ptr<cool::IDatabase> db, std::size_t batchLimit,
                 ObjectTopics* objects, std::string killAt)
    : DimCommand(cond::kCommandName, cond::kCommandFormat, cond::kMaxPayload),
      db_(std::move(db)),
      objects_(objects),
      killAt_(std::move(killAt)) {
  setBatchLimit(batchLimit);
}

Command::~Command() = default;

void Command::commandHandler() {
  cond::holdLease();  // none stored while another server may hold the lease
  // The whole command, retries included, apart from the follower's looks (Snapshot.h).
  const locks::MutexLock lists(conditionsMutex);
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
    conclude(nullptr,
             {cond::Outcome::refused, false, e.what(),
              std::string("... refused ") + cond::kCommandName + ": " + cond::escaped(e.what())});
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

void Command::reply(cond::Outcome outcome, const cond::CommandPayload* payload, bool created,
                    const std::string& reason) {
  if (answerWanted()) answer(answerText(outcome, payload, created, reason));
}

void Command::conclude(const cond::CommandPayload* payload, const Result& result) {
  if (!result.line.empty()) say(result.line);
  cond::ServerStatus::instance().countOutcome(result.outcome);
  reply(result.outcome, payload, result.created, result.reason);
}

void Command::storeInto(const cond::CommandPayload& payload, bool& created) {
  const int before = newCond;
  cond::storeCondition(*db_, payload.folder, payload.startKey(), payload.text,
                       [&](bool creating) REQUIRES(conditionsMutex) {
                         newCond = creating ? 1 : before;
                         created = creating;
                         if (creating) unlisted_.insert(payload.folder);
                       });
}

cond::Outcome Command::store(const cond::CommandPayload& payload, bool uncertain, bool& created) {
  try {
    storeInto(payload, created);
    return cond::Outcome::stored;
  } catch (const cool::InsertionIntoPast&) {
    if (!cond::holdsLatest(*db_, payload.folder, payload.startKey(), payload.text, !uncertain)) {
      throw;
    }
    return cond::Outcome::alreadyStored;
  }
}

void Command::handleAlone(const cond::CommandPayload& payload, bool uncertain) {
  // A failure that may pass (a lock, a full disk, a lost database) is retried until the store
  // succeeds: the command was acknowledged to its sender, and later ones wait in the broker
  // meanwhile. Any other error ends this command only; the server goes on serving. A store that
  // finds its own object already there (a resent command, or a retry after a commit whose answer
  // was lost) has succeeded, and the lists are made true as after any store. uncertain: an
  // earlier attempt (or the batch this command was in) failed in a way that may have committed.
  if (!uncertain && refusedForLists(payload, nullptr)) return;
  conclude(&payload, storeAlone(payload, uncertain));
}

Command::Result Command::storeAlone(const cond::CommandPayload& payload, bool uncertain) {
  bool created = false;
  std::optional<cond::Outcome> stored;  // set once the store has succeeded
  try {
    retryTransient(
        [&]() REQUIRES(conditionsMutex) {
          if (!stored) stored = store(payload, uncertain, created);
          publishStored(payload);
        },
        [&](const std::string& reason) {
          uncertain = true;
          reply(cond::Outcome::retrying, &payload, false, reason);
        });
  } catch (const std::exception& e) {
    // Stored but the lists or the object topic could not be published: the next command's
    // rebuild makes the lists true, the next store or pass the topic.
    if (stored)
      return {*stored, created, kNotRepublished + std::string(e.what()), failedLine(e.what())};
    return {cond::Outcome::refused, false, e.what(), failedLine(e.what())};
  }
  if (*stored == cond::Outcome::alreadyStored) {
    return {*stored, created, listsHeldBack(),
            "... already stored: the folder's latest object has this start and this text"};
  }
  return {*stored, created, listsHeldBack(), ""};
}

void Command::publishStored(const cond::CommandPayload& payload) {
  makeListsTrue({&payload});
  // Before the answer, on the same links: a sender told "stored" can rely on readers having it.
  if (objects_ != nullptr) objects_->stored(*db_, payload.folder, cond::kChannel);
}

void Command::makeListsTrue(const std::vector<const cond::CommandPayload*>& stored) {
  bool outdated = newCond == 1;
  for (std::size_t k = 0; k < stored.size() && !outdated; ++k) {
    outdated = listedEntryOutdated(*db_, stored[k]->folder);
  }
  if (!outdated) return;
  // With the folders an earlier command made and failed to list (its store failed after).
  std::vector<std::string> paths(unlisted_.begin(), unlisted_.end());
  for (const cond::CommandPayload* payload : stored) paths.push_back(payload->folder);
  updateLists(db_, paths);
  unlisted_.clear();
  newCond = 0;
}

void Command::batchHandler() {
  if (batchesStored_ > 0) killIfAt("after-acks");  // the first batch's acknowledgements are out
  if (batchSize() == 1 || db_->isReadOnly()) {
    DimCommand::batchHandler();  // one by one: a read-only database refuses each
    return;
  }
  cond::holdLease();
  const locks::MutexLock lists(conditionsMutex);
  for (std::size_t i = 0; i < batchSize();) i = handleSegment(i);
}

struct Command::Segment {
  std::vector<Held> held;  // stored in batch, in the deliveries' order
  std::unique_ptr<cool::IWriteBatch> batch;
  std::optional<std::pair<std::size_t, cond::CommandPayload>> alone;  // handled after the commit
  int newCondBefore = newCond;
  ListGrowth growth;  // what the batch's stores add to the lists
};

std::size_t Command::handleSegment(std::size_t first) {
  Segment segment;
  std::size_t i = first;
  gathering_ = true;  // the batch's lines go out together, before its commit
  while (i < batchSize() && !segment.alone) gather(segment, i++);
  gathering_ = false;
  flushConsole();
  if (segment.batch) commitSegment(segment);
  if (segment.alone) {
    selectCommand(segment.alone->first);
    handleAlone(segment.alone->second, false);
  }
  return i;
}

void Command::gather(Segment& segment, std::size_t index) {
  selectCommand(index);
  auto payload = decoded();
  if (!payload) return;
  printHeader(*payload);
  if (refusedForLists(*payload, &segment.growth)) return;
  if (!segment.batch) {
    try {
      segment.batch = db_->beginBatch();
    } catch (const std::exception&) {
      // A lock, say: this one alone, tried until the database takes it, as without batches.
      segment.alone.emplace(index, std::move(*payload));
      return;
    }
  }
  storeInBatch(segment, index, std::move(*payload));
}

void Command::storeInBatch(Segment& segment, std::size_t index, cond::CommandPayload payload) {
  bool created = false;
  try {
    // Into an existing folder a command is one write, under its own savepoint already; one
    // that creates the folder is a step, so that a refusal undoes the folder too.
    if (db_->existsFolder(payload.folder)) {
      storeInto(payload, created);
    } else {
      segment.batch->step([&]() REQUIRES(conditionsMutex) { storeInto(payload, created); });
    }
    segment.held.push_back({index, std::move(payload), created});
  } catch (const cool::InsertionIntoPast&) {
    // Perhaps a command resent after its commit: told apart once the batch is committed, by
    // what the database holds then.
    segment.alone.emplace(index, std::move(payload));
  } catch (const cool::TransientError& e) {
    // The batch may have gone with its connection: its commands are stored one by one, each
    // retried until it is stored, this one last.
    printLine("... update failed: " + cond::escapedMessage(e.what()) +
              "; storing the batch's commands one by one");
    segment.batch.reset();
    newCond = segment.newCondBefore;
    storeOneByOne(segment.held, false);
    segment.held.clear();
    segment.alone.emplace(index, std::move(payload));
  } catch (const std::exception& e) {
    // Refused: its step undid what it wrote, the others stand.
    conclude(&payload, {cond::Outcome::refused, false, e.what(), failedLine(e.what())});
  }
}

void Command::commitSegment(Segment& segment) {
  const std::vector<Held>& held = segment.held;
  if (held.size() > 1) killIfAt("before-commit");
  try {
    segment.batch->commit();
  } catch (const std::exception& e) {
    // Nothing is acknowledged before the commit: the commands are stored one by one now. A
    // commit whose outcome is unknown (a lost connection) may have stored them: a store that
    // finds its own object then answers already-stored.
    printLine("... update failed: " + cond::escapedMessage(e.what()) + "; the batch of " +
              std::to_string(held.size()) + " commands was not committed: storing them one by one");
    newCond = segment.newCondBefore;
    storeOneByOne(held, true);
    return;
  }
  if (held.size() > 1) {
    ++batchesStored_;
    killIfAt("after-commit");
    printLine("... " + std::to_string(held.size()) + " commands stored by one commit");
  }
  finish(held);
}

void Command::storeOneByOne(const std::vector<Held>& held, bool uncertain) {
  gathering_ = false;  // each line out as it comes: a command may be retried for long
  for (const Held& h : held) {
    selectCommand(h.index);
    printHeader(h.payload);
    handleAlone(h.payload, uncertain);
  }
}

void Command::finish(const std::vector<Held>& held) {
  const std::string failure = publishBatch(held);
  for (const Held& h : held) {
    selectCommand(h.index);
    conclude(&h.payload, {cond::Outcome::stored, h.created,
                          failure.empty() ? listsHeldBack() : kNotRepublished + failure, ""});
  }
}

std::string Command::publishBatch(const std::vector<Held>& held) {
  // One rebuild for the whole batch, when any of its stores made the lists wrong; retried while
  // the database cannot be read for a reason that may pass, as a single command's is.
  std::vector<const cond::CommandPayload*> stored;
  for (const Held& h : held) stored.push_back(&h.payload);
  std::size_t published = 0;           // object topics published, in the batch's order
  std::set<std::string_view> folders;  // those published (views into held)
  try {
    retryTransient(
        [&]() REQUIRES(conditionsMutex) {
          // The batch's folders changed in memory at once: one publication for the batch.
          makeListsTrue(stored);
          // Each folder once: read after the commit, its object is the batch's last into it.
          for (; published < held.size() && objects_ != nullptr; ++published) {
            const std::string& folder = held[published].payload.folder;
            if (folders.count(folder) != 0) continue;
            objects_->stored(*db_, folder, cond::kChannel);  // a retry starts again here
            folders.insert(folder);
          }
        },
        [](const std::string&) {});
  } catch (const std::exception& e) {
    printLine(failedLine(e.what()));
    return e.what();
  }
  return {};
}

bool Command::refusedForLists(const cond::CommandPayload& payload, ListGrowth* batch) {
  ListGrowth alone;
  const std::string why = listsWouldOverflow(payload.folder, payload.text, batch ? *batch : alone);
  if (why.empty()) return false;
  conclude(&payload, {cond::Outcome::refused, false, why, "... refused: " + why});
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
