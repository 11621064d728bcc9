// The baseline process of the cold-start benchmark: snapshot_baseline FILE. Prints the console
// lines to standard output, then the sizes of both lists and its peak memory on standard error.
#include <fstream>
#include <iostream>

#include "Baseline.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FILE\n";
    return 2;
  }
  const bench::BaselineLists lists = bench::baselineSnapshot(argv[1], stdout);
  long hwm = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  std::cerr << lists.folders.size() << ' ' << lists.conditions.size() << ' ' << hwm << '\n';
  return 0;
}
