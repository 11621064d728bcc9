// dimctl: look at the publish/subscribe network from the command line.
// Exit status: 0 success, 1 error or timeout, 2 bad usage, 3 not found.
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include "FileText.h"

#include "dim/Client.h"
#include "dim/Exception.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("--hex: '" + std::string(1, c) + "' is not a hex digit");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("--hex: an odd number of digits");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  }
  return out;
}

// A value decoded by its format: C as one line per NUL-ended entry, I as a number, else hex.
void printValue(const dim::Value& v, bool raw, std::ostream& out) {
  if (raw) {
    out.write(v.bytes.data(), static_cast<std::streamsize>(v.bytes.size()));
  } else if (v.format == "C") {
    std::size_t start = 0;
    while (start < v.bytes.size()) {
      std::size_t end = v.bytes.find('\0', start);
      if (end == std::string::npos) end = v.bytes.size();
      out << v.bytes.substr(start, end - start) << '\n';
      start = end + 1;
    }
  } else if (v.format == "I" && v.bytes.size() == sizeof(int)) {
    int n = 0;
    std::memcpy(&n, v.bytes.data(), sizeof n);
    out << n << '\n';
  } else {
    out << hex(v.bytes) << '\n';
  }
  out.flush();
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "dimctl: read, watch and command servers on the network.\n"
      "The broker comes from DIM_BROKER (host[:port]), DIM_TOPIC_PREFIX and the other DIM_* "
      "settings.\n"
      "Exit status: 0 success, 1 error or timeout, 2 bad usage, 3 not found."};
  app.require_subcommand(1);
  std::string name, file, hexText, text;
  bool raw = false, noCheck = false;
  int count = 0;
  double timeout = 5;
  app.add_option("--timeout", timeout, "seconds to wait for a value (default 5)");

  auto* servers =
      app.add_subcommand("servers", "list live servers with their services and commands");
  auto* get = app.add_subcommand("get", "print a service's current value");
  get->add_option("SERVICE", name)->required();
  get->add_flag("--raw", raw, "write the bytes as they are");
  auto* watch = app.add_subcommand("watch", "print a service's value and every update");
  watch->add_option("SERVICE", name)->required();
  watch->add_flag("--raw", raw, "write the bytes as they are");
  watch->add_option("--count", count, "stop after this many values");
  auto* send = app.add_subcommand("send", "send a command (QoS 2); servers send no reply");
  send->add_option("COMMAND", name)->required();
  auto* fileOpt = send->add_option("--file", file, "the payload: this file's bytes");
  auto* hexOpt = send->add_option("--hex", hexText, "the payload in hex digits");
  auto* textOpt = send->add_option("--text", text, "the payload: this text");
  send->add_flag("--no-check", noCheck, "send even when no live server takes the command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  const auto wait = std::chrono::milliseconds(static_cast<long>(timeout * 1000));
  try {
    dim::Client client;
    if (*servers) {
      for (const auto& s : client.servers()) {
        out << s.name << "\thost " << s.host << "\tpid " << s.pid << "\tstarted " << s.started
            << '\n';
        for (const auto& v : s.services) {
          out << "  service " << v.name << "\t" << v.format << (v.empty ? "\t(empty)" : "") << '\n';
        }
        for (const auto& c : s.commands) out << "  command " << c.name << "\t" << c.format << '\n';
      }
    } else if (*get) {
      printValue(client.read(name, wait), raw, out);
    } else if (*watch) {
      std::mutex m;
      std::condition_variable cv;
      int seen = 0;
      auto sub = client.subscribe(name, [&](const dim::Value& v) {
        std::lock_guard lock(m);
        printValue(v, raw, out);
        ++seen;
        cv.notify_all();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return count > 0 && seen >= count; });
    } else if (*send) {
      if (fileOpt->count() + hexOpt->count() + textOpt->count() != 1) {
        err << "dimctl send: give the payload with exactly one of --file, --hex, --text\n";
        return 2;
      }
      std::string bytes = text;
      if (fileOpt->count()) {
        bytes = readFile(file);
      } else if (hexOpt->count()) {
        bytes = unhex(hexText);
      }
      client.send(name, bytes, !noCheck);
    }
  } catch (const dim::NotFound& e) {
    err << "dimctl: " << e.what() << '\n';
    return 3;
  } catch (const std::exception& e) {
    err << "dimctl: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv, std::cout, std::cerr);
}
