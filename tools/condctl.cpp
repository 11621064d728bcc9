/*
 * Runs condctl::run on the standard streams and returns its status.
 */
#include <iostream>

#include "Tools.h"

int main(int argc, char** argv) {
  return condctl::run(argc, argv, std::cout, std::cerr);
}
