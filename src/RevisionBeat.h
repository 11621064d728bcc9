// The lists' revision said again at a steady pace on the changes topic (repeatListRevision), so
// that a follower whose broker lost changes without losing its connection to it (a site broker
// whose bridge to the server's broker was down) sees the gap within one period and takes the
// lists again, even when no other change comes.
#pragma once

#include <locks/Mutex.h>

#include <chrono>
#include <thread>

namespace cond {

class RevisionBeat {
 public:
  //! Repeats the revision every period on a thread of its own (nothing when it is 0).
  explicit RevisionBeat(std::chrono::milliseconds period);
  //! Stops; once it returns nothing more is published.
  ~RevisionBeat();
  RevisionBeat(const RevisionBeat&) = delete;
  RevisionBeat& operator=(const RevisionBeat&) = delete;

 private:
  void run(std::chrono::milliseconds period);

  locks::Mutex mutex_;
  locks::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace cond
