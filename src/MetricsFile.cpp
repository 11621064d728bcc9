/*
 * Passes metrics text from callers to one writer thread, which replaces the target by way of a
 * temporary file and a rename. They meet in State under its mutex: a caller fills the single slot
 * pending, raises posted and wakes the writer, which empties the slot, writes without the mutex
 * and then sets done. A newer text replaces one not yet taken, so a slow disk delays no caller and
 * builds up no queue.
 */
#include "MetricsFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "conditions/Escape.h"
#include "locks/Mutex.h"

namespace cond {

namespace {

std::string reason(int error) {
  return std::strerror(error);
}

// 128 random bits in hex: a name another user cannot guess and make first.
std::string randomSuffix() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// write may take only part of the text or be interrupted by a signal, so it goes on from done
// until all bytes are out.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string writeMetricsText(const std::string& target, const std::string& text) {
  struct stat st {};
  // lstat looks at a link itself, not at what it points to. A target that does not exist yet
  // passes.
  if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                                              : "not a regular file";
    return std::string("it is ") + what + ", which the server never writes: remove it";
  }
  // For "/x/m.prom" the temporary file is "/x/.m.prom.tmp." plus the suffix. It shares the
  // target's folder because rename cannot cross file systems.
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string suffix = randomSuffix();
  if (suffix.empty()) return "no random name for its temporary file: " + reason(errno);
  // A dot name: a textfile collector reads *.prom only.
  const std::string temporary =
      (slash == std::string::npos ? "" : folder) + "." + base + ".tmp." + suffix;
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return "cannot make a temporary file in its folder " + folder + ": " + reason(errno);
  }
  // Readable by a collector running as another user, whatever the service's umask.
  bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, text);
  // Kept before close, which can overwrite errno. close may also be the first to report a failed
  // write, so its error counts when all went well until then.
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temporary.c_str(), target.c_str()) == 0) return {};
  if (ok) error = errno;
  unlink(temporary.c_str());
  return "writing it failed: " + reason(error);
}

struct MetricsFile::State {
  explicit State(std::string t) : target(std::move(t)) {}
  const std::string target;
  locks::Mutex mutex;
  locks::CondVar wake, written;
  std::optional<std::string> pending GUARDED_BY(mutex);  // the latest text not yet written
  std::string last GUARDED_BY(mutex);                    // the latest text handed, written or not
  // Texts handed and written (or failed).
  std::uint64_t posted GUARDED_BY(mutex) = 0, done GUARDED_BY(mutex) = 0;
  bool reported GUARDED_BY(mutex) = false;  // a failure said since the last success or reopen
  bool closing GUARDED_BY(mutex) = false;

  // On the writer thread: writes the latest text until closing and nothing is left.
  void run() {
    for (;;) {
      std::string text;
      std::uint64_t number = 0;
      {
        const locks::MutexLock lock(mutex);
        wake.wait(mutex, [&]() REQUIRES(mutex) { return pending.has_value() || closing; });
        // Closing ends the loop only once the slot is empty, so a text handed before the
        // destructor is still tried.
        if (!pending) return;
        text = std::move(*pending);
        // A moved-from optional still holds a value: without the reset the next wait would return
        // at once.
        pending.reset();
        // One write answers for all texts handed so far: if posted goes from 1 to 4 during a
        // write, the next round takes the fourth text and done jumps to 4.
        number = posted;
      }
      const std::string failure = writeMetricsText(target, text);
      const locks::MutexLock lock(mutex);
      if (failure.empty()) {
        reported = false;
      } else if (!reported) {
        reported = true;
        std::cerr << "conditions_server: the metrics file CONDITIONS_METRICS_FILE='"
                  << escaped(target) << "' is not written: " << failure << "; the server goes on"
                  << std::endl;
      }
      done = number;
      written.notifyAll();
    }
  }
};

MetricsFile::MetricsFile(std::string target) : state_(std::make_shared<State>(std::move(target))) {
  // The lambda's own shared_ptr keeps State alive until run returns, after this object is gone.
  std::thread([state = state_] { state->run(); }).detach();
}

MetricsFile::~MetricsFile() {
  {
    const locks::MutexLock lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notifyAll();
}

void MetricsFile::post(std::string text) {
  {
    const locks::MutexLock lock(state_->mutex);
    state_->last = text;
    state_->pending = std::move(text);
    ++state_->posted;
  }
  state_->wake.notifyAll();
}

void MetricsFile::reopen() {
  {
    const locks::MutexLock lock(state_->mutex);
    state_->reported = false;
    if (state_->last.empty()) return;
    // A text still waiting is already the latest, so it stays.
    if (!state_->pending) state_->pending = state_->last;
    ++state_->posted;
  }
  state_->wake.notifyAll();
}

void MetricsFile::finish(std::string text, std::chrono::milliseconds within) {
  State& s = *state_;
  const locks::MutexLock lock(s.mutex);
  s.last = text;
  s.pending = std::move(text);
  const std::uint64_t number = ++s.posted;
  s.wake.notifyAll();
  // A later post may be written in place of this text and carry done past number, hence >=. A
  // failed write moves done too and ends the wait.
  s.written.waitFor(s.mutex, within, [&]() REQUIRES(s.mutex) { return s.done >= number; });
}

}  // namespace cond
