// The broker set-up of deploy/ for tests: mosquitto configured from deploy/mosquitto.conf on a
// free loopback port, its users made by deploy/make-users, the client id guard plugin of this
// build. Not thread-safe; use from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dim/Settings.h"
#include "support/Support.h"

namespace testing_support {

inline const std::string kDeploy = std::string(CONDITIONS_SOURCE_DIR) + "/deploy/";

inline std::string without(const std::string& text, const std::string& line) {
  std::string out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l != line) out += l + "\n";
  }
  return out;
}

//! A line-by-line edit of deploy/mosquitto.conf: the first occurrence of from becomes to.
using ConfigEdit = std::pair<std::string, std::string>;

// A broker made as deploy/ says, in a temporary folder.
class DeployBroker {
 public:
  //! edits: more changes of deploy/mosquitto.conf, after those that put it in the folder.
  //! more: lines added at the end (a bridge's section).
  explicit DeployBroker(const std::string& acl = readFile(kDeploy + "conditions.acl"),
                        const std::vector<ConfigEdit>& edits = {}, const std::string& more = "") {
    writeFile(dir.file("conditions.acl"), acl);
    const Result made =
        run({kDeploy + "make-users", dir.file("dynsec.json"), dir.file("conditions.acl")},
            {{"CONDITIONS_SERVER_PASSWORD", passwords.at("conditions_server")},
             {"WRITER_PASSWORD", passwords.at("writer")},
             {"READER_PASSWORD", passwords.at("reader")},
             {"ADMIN_PASSWORD", passwords.at("admin")}});
    if (made.status != 0) ADD_FAILURE() << "make-users: " << made.out << made.err;
    std::string config = readFile(kDeploy + "mosquitto.conf");
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto at = config.find(from);
      if (at == std::string::npos)
        ADD_FAILURE() << "deploy/mosquitto.conf has no '" << from << "'";
      else
        config.replace(at, from.size(), to);
    };
    replace("listener 1883", "listener %PORT% 127.0.0.1");
    replace("/usr/lib/conditions-server/mosquitto_clientid_guard.so",
            binDir() + "/../lib/mosquitto_clientid_guard.so");
    replace("/var/lib/mosquitto/dynamic-security.json", dir.file("dynsec.json"));
    replace("/var/lib/mosquitto/", dir.path() + "/");
    for (const auto& [from, to] : edits) replace(from, to);
    broker = Broker::withConfig(config + "user root\n" + more);
    for (const auto& [user, password] : passwords) {
      writeFile(dir.file(user + ".pw"), password + "\n");
    }
  }

  //! The publish/subscribe layer's settings for a user ("" for anonymous).
  Env env(const std::string& user) const {
    Env e{{"DIM_BROKER", broker->address()}};
    if (!user.empty()) {
      e["DIM_BROKER_USERNAME"] = user;
      e["DIM_BROKER_PASSWORD_FILE"] = dir.file(user + ".pw");
    }
    return e;
  }
  dim::Settings settings(const std::string& user) const {
    dim::Settings s;
    s.port = broker->port();
    s.host = "127.0.0.1";
    s.username = user;
    s.passwordFile = dir.file(user + ".pw");
    return s;
  }
  //! mosquitto_sub or mosquitto_pub for a user ("" for anonymous), MQTT 5, with a client id
  //! that begins with the user's name, as the guard wants.
  std::vector<std::string> client(const std::string& tool, const std::string& user) const {
    static int clients = 0;
    std::vector<std::string> args{tool, "-V", "mqttv5"};
    for (const auto& a : broker->clientArgs()) args.push_back(a);
    args.insert(args.end(), {"-i", (user.empty() ? "anonymous" : user) + "/" + tool + "-" +
                                       std::to_string(getpid()) + "-" + std::to_string(++clients)});
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", passwords.at(user)});
    return args;
  }
  //! mosquitto_ctrl dynsec as the admin.
  void ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"mosquitto_ctrl",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(broker->port()),
                                  "-u",
                                  "admin",
                                  "-P",
                                  passwords.at("admin"),
                                  "-i",
                                  "admin/ctrl-" + std::to_string(getpid()),
                                  "dynsec"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = run(argv);
    if (r.status != 0 || r.out.find("rror") != std::string::npos) {
      ADD_FAILURE() << "mosquitto_ctrl: " << r.out << r.err;
    }
  }

  const std::map<std::string, std::string> passwords{{"conditions_server", "srv-Secret-8461"},
                                                     {"writer", "wr-Secret-2297"},
                                                     {"reader", "rd-Secret-5530"},
                                                     {"admin", "adm-Secret-1093"}};
  TempDir dir;
  std::unique_ptr<Broker> broker;
};

}  // namespace testing_support
