// dimctl: look at the publish/subscribe network from the command line.
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "NetworkClient.h"
#include "ToolSupport.h"
#include "Tools.h"
#include "conditions/Escape.h"
#include "dim/Client.h"
#include "dim/Exception.h"

namespace dimctl {

namespace {

// The most a file given to send may hold: an MQTT message's limit.
constexpr std::size_t kMessageLimit = 268435455;

// Counts and times must be greater than 0: a count of -5 would wait for ever.
const CLI::Validator kPositive(
    [](std::string& value) -> std::string {
      // For CLI11 an empty result means the value is accepted; other text is the error message.
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      // Text without a number leaves end at the start, "5x" leaves it on the x, and a NaN fails v
      // > 0.
      return end != value.c_str() && *end == '\0' && v > 0 ? "" : "must be greater than 0";
    },
    "> 0");

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: a negative char would shift to a negative index into digits.
  // Byte 79 gives 4 and 15, so "4f".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The reverse of hex, taking both letter cases. Blanks and a "0x" prefix are refused, and an empty
// text gives an empty payload.
std::string unhex(const std::string& text) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("--hex: '" + cond::escaped(std::string(1, c)) +
                                "' is not a hex digit");
  };
  // Without this check the last digit would be paired with the string's closing NUL and reported
  // as a bad digit.
  if (text.size() % 2 != 0) throw std::invalid_argument("--hex: an odd number of digits");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // "4f" becomes 4 * 16 + 15 = 79.
    out += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  }
  return out;
}

// A value decoded by its format: C as one line per NUL-ended entry (escaped, so that an entry
// cannot add lines), I as a number, else hex.
void printValue(const dim::Value& v, bool raw, std::ostream& out) {
  if (raw) {
    out.write(v.bytes().data(), static_cast<std::streamsize>(v.bytes().size()));
  } else if (v.format == "C") {
    for (const auto& entry : tools::splitList(v.bytes())) out << cond::escaped(entry) << '\n';
  } else if (v.format == "I" && v.bytes().size() == 4) {
    out << dim::intValue(v) << '\n';
  } else {
    out << hex(v.bytes()) << '\n';
  }
  out.flush();
}

// What the command line said: each subcommand, and the words and options of each.
struct Args {
  CLI::App *servers = nullptr, *get = nullptr, *watch = nullptr, *send = nullptr;
  std::string name, file, hexText, text;
  bool raw = false, noCheck = false;
  int count = 0;
  double timeout = 5;
  CLI::Option *fileOpt = nullptr, *hexOpt = nullptr, *textOpt = nullptr;
};

void addSubcommands(CLI::App& app, Args& a) {
  tools::addVersion(app, "dimctl");
  app.require_subcommand(1);
  app.add_option("--timeout", a.timeout, "seconds to wait for a value (default 5)")
      ->check(kPositive);
  a.servers = app.add_subcommand("servers", "list live servers with their services and commands");
  a.get = app.add_subcommand("get", "print a service's current value");
  a.get->add_option("SERVICE", a.name)->required();
  a.get->add_flag("--raw", a.raw, "write the bytes as they are");
  a.watch = app.add_subcommand("watch", "print a service's value and every update");
  a.watch->add_option("SERVICE", a.name)->required();
  a.watch->add_flag("--raw", a.raw, "write the bytes as they are");
  a.watch->add_option("--count", a.count, "stop after this many values (at least 1)")
      ->check(kPositive);
  a.send = app.add_subcommand("send", "send a command (QoS 2); servers send no reply");
  a.send->add_option("COMMAND", a.name)->required();
  a.fileOpt = a.send->add_option("--file", a.file, "the payload: this file's bytes");
  a.hexOpt = a.send->add_option("--hex", a.hexText, "the payload in hex digits");
  a.textOpt = a.send->add_option("--text", a.text, "the payload: this text");
  a.send->add_flag("--no-check", a.noCheck, "send even when no live server takes the command");
  // Set last: subcommands made after it would print it too. Its sections become the man page's.
  app.footer(
      "\nExamples:\n"
      "  dimctl servers\n"
      "      the live servers, their services and commands\n"
      "  dimctl get FOLDERS_SERVICE\n"
      "      a list service's entries, a line each\n"
      "  dimctl --timeout 10 watch RUN_NB_SERVICE --count 2\n"
      "      the value and the next update\n"
      "  dimctl send COND_DB_COMMAND --file command.bin\n"
      "      a command's bytes, as they are (condctl update makes this one for you)\n" +
      std::string(tools::kBrokerFilesHelp));
}

void printServers(dim::Client& client, std::ostream& out) {
  const auto live = client.servers();
  // A monitor tells "none" from "some" by the status alone.
  if (live.empty()) throw dim::NotFound("no live server on this broker and topic prefix");
  for (const auto& s : live) {
    // Presence records are anyone's to write: nothing in them reaches the terminal raw.
    out << cond::escaped(s.name) << "\thost " << cond::escaped(s.host) << "\tpid " << s.pid
        << "\tstarted " << cond::escaped(s.started) << '\n';
    for (const auto& v : s.services) {
      out << "  service " << cond::escaped(v.name) << "\t" << cond::escaped(v.format)
          << (v.empty ? "\t(empty)" : "") << '\n';
    }
    for (const auto& c : s.commands) {
      out << "  command " << cond::escaped(c.name) << "\t" << cond::escaped(c.format) << '\n';
    }
  }
}

// The value and every update, until --count of them were printed (without it: until killed).
void watchService(dim::Client& client, const Args& a, std::ostream& out) {
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  auto sub = client.subscribe(a.name, [&](const dim::Value& v) {
    std::lock_guard lock(m);
    printValue(v, a.raw, out);
    ++seen;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return a.count > 0 && seen >= a.count; });
}

// send's payload: the file's bytes, the hex digits' or the text's.
std::string payloadOf(const Args& a) {
  if (a.fileOpt->count()) return tools::readFile(a.file, kMessageLimit);
  if (a.hexOpt->count()) return unhex(a.hexText);
  return a.text;
}

int runSubcommand(const Args& a, std::ostream& out) {
  // The payload is read before connecting: a bad one is refused without a broker.
  const std::string bytes = *a.send ? payloadOf(a) : std::string();
  const auto wait = std::chrono::milliseconds(static_cast<long>(a.timeout * 1000));
  dim::Client client;
  if (*a.servers) {
    printServers(client, out);
  } else if (*a.get) {
    printValue(client.read(a.name, wait), a.raw, out);
  } else if (*a.watch) {
    watchService(client, a, out);
  } else if (*a.send) {
    client.send(a.name, bytes, !a.noCheck);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "dimctl: read, watch and command servers on the network.\n"
      "The broker comes from DIM_BROKER (host[:port], mqtt://host[:port], mqtts://host[:port] "
      "for TLS, or a comma-separated list of them: the first that answers), DIM_TOPIC_PREFIX "
      "and the other DIM_* settings.\n"
      "Exit status: 0 success, 1 error or timeout, 2 bad usage, 3 not found (servers: none live)."};
  Args a;
  addSubcommands(app, a);
  if (const auto status =
          tools::parseArguments(app, "dimctl", argc, argv, out, err, {"--timeout"})) {
    return *status;
  }
  if (*a.send && a.fileOpt->count() + a.hexOpt->count() + a.textOpt->count() != 1) {
    err << "dimctl send: give the payload with exactly one of --file, --hex, --text\n";
    return 2;
  }
  try {
    return runSubcommand(a, out);
  } catch (const std::exception&) {
    return tools::clientFailure("dimctl", err);
  }
}

}  // namespace dimctl
