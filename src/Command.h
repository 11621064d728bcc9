// The condition update command "COND_DB_COMMAND": stores a payload text as a new object of a
// folder, creating the folder when needed and then republishing the snapshot. Handled on the
// publish/subscribe layer's command thread, one command at a time, or, with CONDITIONS_BATCH
// above 1, the commands already waiting stored by one commit (docs/wire-protocol.md, "Group
// commit").
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Outcome.h"
#include "Snapshot.h"
#include "conditions/CommandPayload.h"
#include "cool/IDatabase.h"
#include "dim/DimServer.h"

class ObjectTopics;

// Set while a command has created a folder and not yet rebuilt the snapshot.
extern int newCond GUARDED_BY(conditionsMutex);

class Command : public DimCommand {
 public:
  //! Registers "COND_DB_COMMAND"; keeps a share of db for its whole life. batchLimit: the most
  //! commands stored by one commit (1: one by one). objects, when given (it must outlive the
  //! command), publishes each stored object before its answer. killAt: see killIfAt.
  explicit Command(boost::shared_ptr<cool::IDatabase> db, std::size_t batchLimit = 1,
                   ObjectTopics* objects = nullptr, std::string killAt = {});
  //! Handles one received command (layer's command thread).
  void commandHandler() override;
  //! Stores a batch of received commands by one commit, each in a step of its own, and answers
  //! each only after that commit (layer's command thread).
  void batchHandler() override;
  ~Command() override;

 private:
  struct Held {  // a command stored in the open batch, answered after its commit
    std::size_t index;
    cond::CommandPayload payload;
    bool created;
  };
  // What a command came to: its answer beside the payload's folder and start, and its line.
  struct Result {
    cond::Outcome outcome;
    bool created = false;  // this command created the folder
    std::string reason;    // the answer's "reason" ("" for none)
    std::string line;      // the console line ("" for none)
  };
  struct Segment;  // the batch being gathered (Command.cpp)

  //! The selected delivery's payload; nothing, once refused and answered, when malformed.
  std::optional<cond::CommandPayload> decoded();
  void printHeader(const cond::CommandPayload& payload);
  //! Answers the selected delivery's sender (answerText), when it asked for answers.
  void reply(cond::Outcome outcome, const cond::CommandPayload* payload, bool created,
             const std::string& reason = {});
  //! The selected command's end: its console line, its count, its answer.
  void conclude(const cond::CommandPayload* payload, const Result& result);
  //! Refuses and answers a command whose store would make a list larger than the network
  //! carries (Snapshot.h); batch: what the batch's earlier stores add, or null alone.
  bool refusedForLists(const cond::CommandPayload& payload, ListGrowth* batch)
      REQUIRES(conditionsMutex);
  //! A console line: flushed at once, or, while a batch is being stored, before its commit.
  void say(std::string_view line);

  //! Finds or creates the payload's folder and stores into it; created: set when this call
  //! created the folder. Throws what the database layer throws.
  void storeInto(const cond::CommandPayload& payload, bool& created) REQUIRES(conditionsMutex);
  //! storeInto, a store refused as into the past being already stored when the folder holds
  //! this very object (uncertain: anywhere from its start on, see handleAlone).
  cond::Outcome store(const cond::CommandPayload& payload, bool uncertain, bool& created)
      REQUIRES(conditionsMutex);
  //! Stores the selected command by a commit of its own, retrying what may pass, and answers.
  void handleAlone(const cond::CommandPayload& payload, bool uncertain) REQUIRES(conditionsMutex);
  //! handleAlone's store and publication, retried while they fail for a reason that may pass.
  Result storeAlone(const cond::CommandPayload& payload, bool uncertain) REQUIRES(conditionsMutex);
  //! After a store: the lists made true (one rebuild when they are wrong), then the folder's
  //! object topic; throws what the database layer throws.
  void publishStored(const cond::CommandPayload& payload) REQUIRES(conditionsMutex);
  //! After stores of texts into folders: one change of the lists when one made a folder or
  //! changed what they say of one, with the folders made earlier and not listed yet.
  void makeListsTrue(const std::vector<const cond::CommandPayload*>& stored)
      REQUIRES(conditionsMutex);

  //! Stores deliveries from first on by one commit, up to the end of the batch or the first one
  //! that must be handled alone (then handled after that commit); the index after the last one
  //! handled.
  std::size_t handleSegment(std::size_t first) REQUIRES(conditionsMutex);
  //! Takes delivery index into the segment: refused and answered, stored in its batch, or set
  //! aside to be handled alone after its commit (which ends the segment).
  void gather(Segment& segment, std::size_t index) REQUIRES(conditionsMutex);
  //! Stores payload in the segment's batch, opened first when needed.
  void storeInBatch(Segment& segment, std::size_t index, cond::CommandPayload payload)
      REQUIRES(conditionsMutex);
  //! Commits the segment's batch and answers its commands, or stores them one by one when the
  //! commit fails.
  void commitSegment(Segment& segment) REQUIRES(conditionsMutex);
  void storeOneByOne(const std::vector<Held>& held, bool uncertain) REQUIRES(conditionsMutex);
  //! After a batch's commit: one rebuild when the lists are wrong, then every answer.
  void finish(const std::vector<Held>& held) REQUIRES(conditionsMutex);
  //! finish's rebuild and object topics, retried while they fail for a reason that may pass;
  //! what failed otherwise ("" when nothing did).
  std::string publishBatch(const std::vector<Held>& held) REQUIRES(conditionsMutex);
  //! For the tests of a kill at each point of a batch: killAt (CONDITIONS_TEST_KILL_AT, read in a
  //! build with CONDITIONS_FAULT_TESTS only) equal to point ends the process there with SIGKILL.
  void killIfAt(const char* point);

  boost::shared_ptr<cool::IDatabase> db_;
  ObjectTopics* objects_;
  std::string killAt_;
  bool gathering_ = false;
  std::size_t batchesStored_ = 0;
  // Folders made by commands and not listed yet (a store that failed after making its folder),
  // for the next change of the lists in memory.
  std::set<std::string> unlisted_ GUARDED_BY(conditionsMutex);
};
