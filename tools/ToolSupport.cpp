/*
 * Reads payload files within a byte limit, splits NUL-ended lists and handles the argument and
 * progress text that command-line tools share. Argument handling runs in two stages: a scan of the
 * raw words catches an unknown subcommand, then CLI11 parses, and both turn bad usage into status
 * 2. File reading reports failures by throwing, with the path escaped for a terminal. The
 * functions keep no state between calls.
 */
#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "conditions/Escape.h"

namespace tools {

namespace {
// Closes a file descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    // Runs on a throw as well, so each early exit from readFile closes the file; a failed open
    // leaves -1, which is skipped.
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::string readFile(const std::string& path, std::size_t limit) {
  const std::string name = "'" + cond::escaped(path) + "'";
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the file type
  // check could refuse it.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw std::runtime_error(name + " is a directory, not a file");
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error(name + " is not a regular file (a device, pipe or socket)");
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    // Checked before appending, so bytes never outgrows limit even if the file grows while it is
    // read; exactly limit bytes still pass.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      throw std::runtime_error(name + " holds more than " + std::to_string(limit) +
                               " bytes, the most that can be sent");
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    // Steps over the NUL: "a\0\0b" gives "a", "" and "b". After a last entry without one, start
    // passes the size and the loop ends.
    start = end + 1;
  }
  return out;
}

void addVersion(CLI::App& app, const std::string& name) {
  app.set_version_flag("--version", name + " " + CONDITIONS_VERSION, "print the version and exit");
}

void excludeEachOther(std::initializer_list<CLI::Option*> options) {
  for (CLI::Option* a : options) {
    for (CLI::Option* b : options) {
      if (a != b) a->excludes(b);
    }
  }
}

namespace {

// Judges only the first word that is neither an option nor an option's value; an empty result
// leaves the rest to the parser.
std::string unknownSubcommand(const CLI::App& app, int argc, char** argv,
                              std::initializer_list<std::string_view> valueOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return "";
    if (word.starts_with("-")) {
      for (const auto option : valueOptions) {
        if (word == option) ++i;  // "--timeout 5": 5 is its value ("--timeout=5" is one word)
      }
      continue;
    }
    std::string names;
    // Nothing is parsed yet, so the accept-all filter is needed to get the declared subcommands.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) return "";
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return "unknown subcommand '" + cond::escaped(std::string(word)) + "'; one of: " + names;
  }
  return "";
}

}  // namespace

std::optional<int> parseArguments(CLI::App& app, const std::string& name, int argc, char** argv,
                                  std::ostream& out, std::ostream& err,
                                  std::initializer_list<std::string_view> valueOptions) {
  if (const std::string unknown = unknownSubcommand(app, argc, argv, valueOptions);
      !unknown.empty()) {
    err << name << ": " << unknown << "\nRun with --help for more information.\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit prints the help, version or error text; its various nonzero codes all become 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

std::string copyProgress(std::uint64_t done, std::uint64_t total, std::uint64_t objects,
                         double elapsedSeconds) {
  total = std::max<std::uint64_t>(total, 1);
  // At least 1, so the division below is defined, and at most total, so the unsigned subtraction
  // cannot wrap.
  done = std::clamp<std::uint64_t>(done, 1, total);
  const auto seconds = [](double s) {
    std::ostringstream text;
    text.precision(s < 10 ? 1 : 0);
    text << std::fixed << s << " s";
    return text.str();
  };
  // Assumes a steady pace: 25 of 100 nodes in 5 s leaves 5 * 75 / 25 = 15 s.
  const double left =
      elapsedSeconds * static_cast<double>(total - done) / static_cast<double>(done);
  return std::to_string(done) + " of " + std::to_string(total) + " nodes (" +
         std::to_string(done * 100 / total) + "%), " + std::to_string(objects) + " objects, " +
         seconds(elapsedSeconds) + " so far, about " + seconds(left) + " left";
}

}  // namespace tools
