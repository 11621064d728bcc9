// The condition name found while a payload is printed, in whatever pieces it is written,
// against the rule applied to the whole text.
#include <gtest/gtest.h>

#include <random>

#include <conditions/ConditionScanner.h>

namespace {

// conditionName() on the whole text is the reference; one ConditionScanner gets the same text in
// pieces. It is reused, so reset() has to come before each pass, or the last text would run on
// into the next.
TEST(ConditionScannerTest, FindsWhatTheRuleFindsWhereverTheTextIsCut) {
  const std::string texts[] = {
      "",
      "no marker at all",
      "<condition name=\"Plain\"/>",
      "x<condition name=\"First\"/><condition name=\"Second\"/>",
      "<condition name=\"runs to the end",
      "<condition name=\"\"/>",
      "<condition name=\"-\"/>",
      "<Condition name=\"No\"/>",
      "<condition  name=\"No\"/>",
      "<condition name='No'/>",
      "<<condition name=\"AfterALessThan\"",
      "<condition name<condition name=\"Restart\"",
      "<condition name=",
      "<condition name=\"",
      "tail <condit",
  };
  // A fixed seed gives the same pieces on each run, so a failure can be repeated.
  std::mt19937 random(7);
  ConditionScanner scanner;
  for (const std::string& text : texts) {
    const std::string_view expected = conditionName(text);
    // Cut 0 and cut size() leave one of the two pieces empty, and the empty text still gets one
    // round.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {  // every cut in two pieces
      scanner.reset();
      scanner.write(text.data(), static_cast<std::streamsize>(cut));
      scanner.write(text.data() + cut, static_cast<std::streamsize>(text.size() - cut));
      EXPECT_EQ(scanner.name(), expected) << text << " cut at " << cut;
    }
    scanner.reset();
    for (char c : text) scanner.put(c);  // byte by byte
    EXPECT_EQ(scanner.name(), expected) << text << " byte by byte";
    for (int round = 0; round < 20; ++round) {  // random pieces
      scanner.reset();
      for (std::size_t at = 0; at < text.size();) {
        // The draw is 0 to 4 bytes, so empty writes occur in mid-text too; min() keeps the last
        // piece inside the text.
        const std::size_t n = std::min<std::size_t>(random() % 5, text.size() - at);
        scanner.write(text.data() + at, static_cast<std::streamsize>(n));
        at += n;
      }
      EXPECT_EQ(scanner.name(), expected) << text << " in random pieces";
    }
  }
}

}  // namespace
