// pg_cluster start|stop STATEFILE: starts the private PostgreSQL cluster that a run of the suite
// shares (a CTest fixture), or stops it and removes its folder.
#include <iostream>
#include <string>

#include "support/PgCluster.h"

int main(int argc, char** argv) {
  const std::string usage = "usage: pg_cluster start|stop STATEFILE";
  if (argc != 3) {
    std::cerr << usage << '\n';
    return 2;
  }
  const std::string action = argv[1];
  try {
    if (action == "start") {
      testing_support::PgCluster::startShared(argv[2]);
    } else if (action == "stop") {
      testing_support::PgCluster::stopShared(argv[2]);
    } else {
      std::cerr << usage << '\n';
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "pg_cluster " << action << ": " << e.what() << '\n';
    return 1;
  }
  return 0;
}
