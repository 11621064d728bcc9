#include "Command.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "Console.h"
#include "Snapshot.h"
#include "Status.h"
#include "conditions/CommandPayload.h"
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

Command::Command(boost::shared_ptr<cool::IDatabase> db)
    : DimCommand(cond::kCommandName, cond::kCommandFormat, cond::kMaxPayload), db_(std::move(db)) {}

Command::~Command() = default;

void Command::commandHandler() {
  // The whole command, retries included, apart from the follower's looks (Snapshot.h).
  const std::lock_guard lists(conditionsMutex);
  cond::ServerStatus& status = cond::ServerStatus::instance();
  std::optional<cond::CommandPayload> payload;
  try {
    payload = cond::decodeCommandPayload(static_cast<const char*>(getData()),
                                         static_cast<std::size_t>(getSize()));
  } catch (const cond::WireError& e) {
    printLine(std::string("... refused ") + cond::kCommandName + ": " + cond::escaped(e.what()));
    status.countOutcome("refused");
    answer(answerText("refused", nullptr, false, e.what()));
    return;
  }
  const cool::ValidityKey since = payload->startKey();

  printLine("");
  printLine("... updating condition in FOLDER: " + cond::escaped(payload->folder));
  printLine("");
  if (!getSender().empty()) printLine("... sent by: " + cond::escaped(getSender()));

  // A failure that may pass (a lock, a full disk, a lost database) is retried until the store
  // succeeds: the command was acknowledged to its sender, and later ones wait in the broker
  // meanwhile. Any other error ends this command only; the server goes on serving. A store that
  // finds its own object already there (a resent command, or a retry after a commit whose answer
  // was lost) has succeeded, and the lists are made true as after any store.
  bool stored = false, already = false, created = false;
  bool uncertain = false;  // an attempt failed in a way that may have committed
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    try {
      if (!stored) {
        const int before = newCond;
        try {
          cond::storeCondition(*db_, payload->folder, since, payload->text, [&](bool creating) {
            newCond = creating ? 1 : before;
            created = creating;
          });
        } catch (const cool::InsertionIntoPast&) {
          if (!cond::holdsLatest(*db_, payload->folder, since, payload->text, !uncertain)) throw;
          already = true;
        }
        stored = true;
      }
      if (newCond == 1 || listsOutdatedBy(payload->folder, payload->text)) {
        getConditions(db_);
        newCond = 0;
      }
      if (already) {
        printLine("... already stored: the folder's latest object has this start and this text");
      }
      status.countOutcome(already ? "already-stored" : "stored");
      answer(answerText(already ? "already-stored" : "stored", &*payload, created && stored));
      return;
    } catch (const cool::TransientError& e) {
      const std::string reason = e.what();
      printLine("... update failed: " + cond::escapedMessage(reason) + "; retrying");
      status.countRetry();
      uncertain = true;
      answer(answerText("retrying", &*payload, false, reason));
      std::this_thread::sleep_for(pause);
    } catch (const std::exception& e) {
      const std::string reason = e.what();
      printLine("... update failed: " + cond::escapedMessage(reason));
      status.countOutcome(!stored ? "refused" : already ? "already-stored" : "stored");
      // Stored but the lists could not be rebuilt: the next command's rebuild makes them true.
      answer(stored ? answerText(already ? "already-stored" : "stored", &*payload, created,
                                 "the lists could not be republished: " + reason)
                    : answerText("refused", &*payload, false, reason));
      return;
    }
  }
}
