// The lease's cost on PostgreSQL: awaited commands (each sender waits for its answer before the
// next) to a server that holds its lease (a look at its session before each command or batch,
// and each commit fenced by it) against the same server without it (CONDITIONS_TEST_NO_LEASE,
// honoured only by a build with CONDITIONS_FAULT_TESTS), on a private durable cluster, each with
// its own broker and schema, in paired rounds. Prints its rows of the benchmark table.
//   bench_lease        (built with -DCONDITIONS_FAULT_TESTS=ON: scripts/bench does)
#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Whole.h"
#include "conditions/CommandPayload.h"
#include "cool/cool.h"
#include "dim/Client.h"
#include "support/PgCluster.h"
#include "support/Support.h"

using namespace testing_support;
using namespace bench;

namespace {

PgCluster& cluster() {
  static PgCluster c(true);
  return c;
}

std::string connect(const std::string& schema) {
  return "postgresql://" + cluster().socketDir() + ":" + std::to_string(cluster().port()) +
         ";schema=" + schema + ";dbname=BENCH;user=postgres";
}

// A server on a schema of its own and a broker of its own, with clients to it.
struct Side {
  Side(const std::string& schema, bool lease, int senders) {
    const std::string cs = connect(schema);
    cool::DatabaseSvcFactory::databaseService().createDatabase(cs);
    Env env = broker.env();
    if (!lease) env["CONDITIONS_TEST_NO_LEASE"] = "1";
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", cs}, env);
    if (!server->waitForOutput("DIM SERVER: START", std::chrono::seconds(120))) {
      throw std::runtime_error("the server did not start: " + server->err());
    }
    if (!lease && server->err().find("no lease (CONDITIONS_TEST_NO_LEASE") == std::string::npos) {
      throw std::runtime_error(
          "this server holds its lease: build bench_lease with -DCONDITIONS_FAULT_TESTS=ON");
    }
    dim::Settings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    for (int c = 0; c < senders; ++c) clients.push_back(std::make_unique<dim::Client>(s));
  }
  // count awaited commands from every client at once, client c into folders of its own, each
  // from start on; commands per second.
  double rate(int count, int start) {
    return awaitedRate(clients, count, [&](int c, int i) {
      return cond::CommandPayload{start + i,
                                  "/Lease/S" + std::to_string(c) + "/F" + std::to_string(i % 4),
                                  "<condition name=\"C" + std::to_string(i) + "\"/>"};
    });
  }
  Broker broker;
  std::unique_ptr<Process> server;
  std::vector<std::unique_ptr<dim::Client>> clients;
};

std::string range(const std::vector<double>& v) {
  return fmt("%.0f", *std::min_element(v.begin(), v.end())) + "-" +
         fmt("%.0f", *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main() try {
  constexpr int kRounds = 9, kCommands = 400;
  for (int senders : {1, 16}) {
    Side with("lease_with_" + std::to_string(senders), true, senders);
    Side without("lease_without_" + std::to_string(senders), false, senders);
    with.rate(kCommands / 4, 1);  // the folders made, the statements prepared
    without.rate(kCommands / 4, 1);
    std::vector<double> a, b, ratios;
    for (int round = 0; round < kRounds; ++round) {
      const int start = 1000 * (round + 1);
      // The side that goes first alternates, so that load which comes and goes falls on both.
      if (round % 2 == 0) {
        a.push_back(with.rate(kCommands, start));
        b.push_back(without.rate(kCommands, start));
      } else {
        b.push_back(without.rate(kCommands, start));
        a.push_back(with.rate(kCommands, start));
      }
      ratios.push_back(a.back() / b.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::cout << "| PostgreSQL: awaited commands from " << senders << " sender"
              << (senders == 1 ? "" : "s") << " with the lease, " << kRounds << " pairs of "
              << kCommands << " | " << fmt("%.0f/s", median(a)) << " (" << range(a)
              << ") | without it (CONDITIONS_TEST_NO_LEASE): " << fmt("%.0f/s", median(b)) << " ("
              << range(b) << ") | " << fmt("%.2f", median(a) / median(b)) << "x rate (pairs "
              << fmt("%.2f", ratios.front()) << "-" << fmt("%.2f", ratios.back()) << ") | |"
              << std::endl;
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench_lease: " << e.what() << std::endl;
  return 1;
}
