#include "conditions/Command.h"

#include <chrono>
#include <string>
#include <thread>

#include "conditions/CommandPayload.h"
#include "conditions/Condition.h"
#include "conditions/Console.h"
#include "conditions/Escape.h"
#include "conditions/Names.h"
#include "conditions/Snapshot.h"
#include "cool/Exception.h"

int newCond = 0;

namespace {
// Pauses between attempts of a command that failed for a reason that may pass.
constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{10000};
}  // namespace

Command::Command(boost::shared_ptr<cool::IDatabase> db)
    : DimCommand(cond::kCommandName, cond::kCommandFormat, cond::kMaxPayload), db_(std::move(db)) {}

Command::~Command() = default;

void Command::commandHandler() {
  std::string why;
  const auto payload = cond::decodeCommandPayload(static_cast<const char*>(getData()),
                                                  static_cast<std::size_t>(getSize()), why);
  if (!payload) {
    printLine(std::string("... refused ") + cond::kCommandName + ": " + cond::escaped(why));
    return;
  }
  const cool::ValidityKey since = payload->startKey();

  printLine("");
  printLine("... updating condition in FOLDER: " + cond::escaped(payload->folder));
  printLine("");

  // A failure that may pass (a lock, a full disk, a lost database) is retried until the store
  // succeeds: the command was acknowledged to its sender, and later ones wait in the broker
  // meanwhile. Any other error ends this command only; the server goes on serving.
  bool stored = false;
  for (auto pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
    try {
      if (!stored) {
        const int before = newCond;
        cond::storeCondition(*db_, payload->folder, since, payload->text,
                             [&](bool creating) { newCond = creating ? 1 : before; });
        stored = true;
      }
      if (newCond == 1 || listsOutdatedBy(payload->folder, payload->text)) {
        getConditions(db_);
        newCond = 0;
      }
      return;
    } catch (const cool::TransientError& e) {
      printLine(std::string("... update failed: ") + cond::escaped(e.what()) + "; retrying");
      std::this_thread::sleep_for(pause);
    } catch (const std::exception& e) {
      printLine(std::string("... update failed: ") + cond::escaped(e.what()));
      return;
    }
  }
}
