// A server for the publish/subscribe tests that must run in a process of its own:
//   dim_test_server NAME [service=TEXT]... [int:service=N]... [cmd:command]...
// Prints "started" once serving, then "NAME SIZE HEX" for every command received.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <list>
#include <memory>
#include <string>

#include "dim/DimServer.h"

namespace {
class Printer : public DimCommand {
 public:
  using DimCommand::DimCommand;
  void commandHandler() override {
    const auto* p = static_cast<const unsigned char*>(getData());
    std::string hex;
    char buf[4];
    for (int i = 0; i < getSize(); ++i) {
      std::snprintf(buf, sizeof buf, "%02x", p[i]);
      hex += buf;
    }
    std::cout << getName() << " " << getSize() << " " << hex << std::endl;
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::list<int> ints;
  std::list<std::string> values;
  std::list<std::unique_ptr<DimService>> services;
  std::list<std::unique_ptr<Printer>> commands;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("cmd:", 0) == 0) {
      commands.push_back(std::make_unique<Printer>(arg.substr(4).c_str(), "C"));
    } else if (arg.rfind("int:", 0) == 0) {
      const auto eq = arg.find('=');
      ints.push_back(std::stoi(arg.substr(eq + 1)));
      services.push_back(std::make_unique<DimService>(arg.substr(4, eq - 4).c_str(), ints.back()));
    } else {
      const auto eq = arg.find('=');
      const std::string& value = values.emplace_back(arg.substr(eq + 1));  // kept: not copied
      services.push_back(std::make_unique<DimService>(arg.substr(0, eq).c_str(), "C", value.data(),
                                                      static_cast<int>(value.size())));
    }
  }
  try {
    DimServer::start(argv[1], dim::Settings::fromEnv());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  std::cout << "started" << std::endl;
  for (;;) pause();
}
