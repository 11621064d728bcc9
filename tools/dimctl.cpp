#include <iostream>

#include "Tools.h"

// Runs dimctl::run on the standard streams and returns its status.
int main(int argc, char** argv) {
  return dimctl::run(argc, argv, std::cout, std::cerr);
}
