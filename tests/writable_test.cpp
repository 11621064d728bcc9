// A SQLite database this process cannot write is blamed on what is at fault: its folder (where
// SQLite makes the -wal, -shm and -journal files), the file, or a -shm left by someone else.
// Run as root, the programs run as user nobody, for whom permissions hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/Support.h"

using namespace testing_support;

namespace {

// argv as this process's user, or as nobody when that is root (who may write anything).
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  return argv;
}

TEST(WritableTest, TheFolderTheFileOrALeftoverIsNamed) {
  struct Case {
    const char* name;
    mode_t folder, file;
    bool leftover;        // a -shm nobody may write, beside the file
    bool server;          // the server's start too (it serves a read-only file read-only)
    std::string message;  // in what the program wrote
  };
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string dir = top.file("db"), file = dir + "/cond.db";
  const std::string connect = "sqlite://;schema=" + file + ";dbname=COND";
  const Case cases[] = {
      {"the folder", 0555, 0666, false, true, "the folder '" + dir + "' cannot be written by user"},
      {"the file", 0777, 0444, false, false, "the file cannot be written by user"},
      {"a leftover -shm", 0777, 0666, true, false, "'" + file + "-shm' cannot be written by user"},
  };
  for (const Case& c : cases) {
    ::mkdir(dir.c_str(), 0777);
    ::chmod(dir.c_str(), 0777);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
    ASSERT_EQ(run({binDir() + "/conddb", "create", connect}).status, 0) << c.name;
    if (c.leftover) writeFile(file + "-shm", "");
    for (const char* suffix : {"", "-shm"})
      ::chmod((file + suffix).c_str(), suffix[0] ? 0444 : c.file);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder), 0);
    const Result store = run(unprivileged(
        {binDir() + "/conddb", "store", connect, "/A/f", "--start", "1", "--text", "t"}));
    EXPECT_EQ(store.status, 1) << c.name << ": " << store.out;
    EXPECT_NE(store.err.find(c.message), std::string::npos) << c.name << ": " << store.err;
    if (c.server) {
      // Before any broker: the database is opened first.
      const Result server = run(unprivileged({binDir() + "/conditions_server", connect}),
                                {{"DIM_BROKER", "127.0.0.1:" + std::to_string(freePort())}});
      EXPECT_EQ(server.status, 1) << c.name;
      EXPECT_NE((server.out + server.err).find(c.message), std::string::npos)
          << c.name << ": " << server.out << server.err;
    }
    ::chmod(dir.c_str(), 0777);
  }
}

}  // namespace
