// Every input of the fuzzing corpus, replayed as a regular test: a crash that a fuzzer finds is
// added to the corpus and stays covered here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/Support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpus, EveryInputIsHandled) {
  const std::filesystem::path dir =
      std::filesystem::path(CONDITIONS_SOURCE_DIR) / "tests/fuzz/corpus" / FUZZ_CORPUS;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = testing_support::readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}
