// condctl's command line: its subcommands, the words and options of each, and its help.
#include "CondctlArgs.h"

#include "NetworkClient.h"
#include "ToolSupport.h"

namespace condctl {

namespace {

// Builds the command-line description that CLI11 parses for condctl; nothing here runs a
// subcommand. addSubcommands is the entry point and calls the helpers above it, each of which
// creates subcommands and binds their words and options to fields of one Args. CLI11 keeps
// references to those fields and writes them during parsing, so the Args must outlive the app's
// parse. Subcommand and option pointers are kept in it too, so that later code can tell what was
// given from what kept its default.
void addWatch(CLI::App& app, Args& a) {
  a.watch = app.add_subcommand(
      "watch",
      "print the table, then a line per change: UTC time, added|changed|removed, folder, name;\n"
      "with --objects, each current object of the SUBTREEs (default: all), then each new one:\n"
      "UTC time, folder, channel, start, size in bytes, condition name");
  a.watch->add_flag("--objects", a.objects, "follow the folders' objects instead of the lists");
  // The vector collects as many words as are given and stays empty when there are none, which
  // stands for every folder.
  a.watch->add_option("SUBTREE", a.subtrees,
                      "with --objects: folders or subtrees to follow (default: every folder)");
}

void addUpdate(CLI::App& app, Args& a) {
  CLI::App* update = a.update = app.add_subcommand(
      "update", "store TEXT in FOLDER from interval START on, and wait for the server's answer");
  // Two words in either order (START FOLDER is the older one), told apart by updateWords.
  a.firstWord =
      update->add_option("FOLDER", a.folder, "folder path, at most 511 bytes")->type_name("PATH");
  // Positionals fill in the order they are added, whatever they hold: after "update 100
  // /Calo/Gain", a.folder is "100" and a.start is "/Calo/Gain". Both are bound as strings for that
  // reason, and neither is required, since --start can take the place of one word.
  a.secondWord = update
                     ->add_option("START", a.start,
                                  "interval start, a 32-bit signed integer (key = START x "
                                  "10^9); START FOLDER, the older order, is taken too")
                     ->type_name("N");
  a.updateStartOpt =
      update->add_option("--start", a.updateStart, "the interval start, instead of START")
          ->type_name("N");
  a.textOpt = update->add_option("--text", a.text, "the payload text");
  a.fileOpt = update->add_option("--file", a.file, "read the payload text from this file");
  // Parsing rejects the two together but accepts neither, as no option here is marked required.
  tools::excludeEachOther({a.textOpt, a.fileOpt});
  // Zero, negative values and more than a day (86400 s) fail at parsing; without the option the
  // field keeps its 30.
  update
      ->add_option("--timeout", a.timeoutSeconds,
                   "seconds to wait for the server's final answer (default 30)")
      ->check(CLI::Range(0.1, 86400.0));
  update->add_flag("--no-wait", a.noWait,
                   "send only: exit once the broker holds the update, asking no answer");
}

void addReads(CLI::App& app, Args& a) {
  a.history = app.add_subcommand(
      "history",
      "print one line per object of FOLDER: start, key, until, channel, insertion "
      "time, size in bytes, condition name");
  a.show = app.add_subcommand("show", "print the payload text of FOLDER's object valid at START");
  a.history->add_option("FOLDER", a.readFolder, "folder path")->required()->type_name("PATH");
  a.history->add_option("--from", a.fromStart,
                        "from the object valid at this interval start on (default 0)");
  // This sets the size of an answer, not a total: 250 objects at the default 100 need at least
  // three answers. The cast is there because Range takes both bounds in one type.
  a.history
      ->add_option("--limit", a.pageLimit,
                   "objects per answer of the server (1 to 1000, default 100); every object is "
                   "printed")
      ->check(CLI::Range(1, static_cast<int>(cond::kReadMaxLimit)));
  a.show->add_option("FOLDER", a.readFolder, "folder path")->required()->type_name("PATH");
  auto* readStartOpt =
      a.show->add_option("START", a.readStart, "interval start (default: the latest object)")
          ->type_name("N");
  a.showStartOpt =
      a.show->add_option("--start", a.showStart, "the interval start, as START")->type_name("N");
  // A key reaches points that no whole START can name: 100000000001 lies between start 100 (key
  // 100000000000) and start 101.
  a.showKeyOpt =
      a.show
          ->add_option("--key", a.showKey,
                       "instead of a start: the object valid at this key (as history prints)")
          ->type_name("KEY");
  // Each of the three fills its own string, so at most one is set; with none, show takes the
  // latest object.
  tools::excludeEachOther({readStartOpt, a.showStartOpt, a.showKeyOpt});
  a.show->add_option("--channel", a.channel, "channel (default 0)");
  // Both subcommands write the same readTimeout, as they do readFolder; this works because one run
  // accepts a single subcommand.
  for (auto* c : {a.history, a.show}) {
    c->add_option("--timeout", a.readTimeout, "seconds to wait for each answer (default 30)")
        ->check(CLI::Range(0.1, 86400.0));
  }
}

}  // namespace

void addSubcommands(CLI::App& app, Args& a) {
  tools::addVersion(app, "condctl");
  // In CLI11 this means exactly one: no subcommand, or a second one, is a usage error.
  app.require_subcommand(1);
  a.list = app.add_subcommand("list", "print each folder and its condition name");
  addWatch(app, a);
  a.runNumber = app.add_subcommand("run-number", "print the run number");
  a.status = app.add_subcommand(
      "status", "print the live server's counters: commands, rebuilds, lists, database, uptime");
  addUpdate(app, a);
  addReads(app, a);
  // Set last: subcommands made after it would print it too. Its sections become the man page's.
  app.footer(
      "\nExamples:\n"
      "  condctl list\n"
      "      each folder and its condition name\n"
      "  condctl update /Calo/Gain 100 --text '<condition name=\"G1\"/>'\n"
      "      store from interval start 100 on and wait for the answer (START FOLDER works too)\n"
      "  condctl update /Calo/Gain --start 101 --file gain.xml\n"
      "      the text from a file\n"
      "  condctl show /Calo/Gain 100\n"
      "      the text valid at start 100 (without START: the latest; --key K: at key K)\n"
      "  condctl history /Calo/Gain --from 100\n"
      "      every object from the one valid at start 100 on\n"
      "  DIM_BROKER=mqtts://broker.example.org DIM_BROKER_USERNAME=reader \\\n"
      "  DIM_BROKER_PASSWORD_FILE=~/.reader.password condctl watch\n"
      "      the table, then each change, over TLS (port 8883) with a login\n" +
      std::string(tools::kBrokerFilesHelp));
}

}  // namespace condctl
