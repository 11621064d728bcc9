// The UTF-8 check of texts read and published: each sequence, valid or not, judged the same
// wherever it stands among ASCII bytes (which are taken several at a time).
#include <gtest/gtest.h>

#include <string>

#include "conditions/ReadProtocol.h"

namespace {

TEST(Utf8Test, ASequenceIsJudgedTheSameWhereverItStands) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "a", true},
      {"two-byte letter", "\xc3\xa9", true},
      {"three-byte euro", "\xe2\x82\xac", true},
      {"four-byte emoji", "\xf0\x9f\x98\x80", true},
      {"NUL and DEL", std::string("\0\x7f", 2), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"0xff", "\xff", false},
  };
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t at = 0; at <= 17; ++at) {
    const std::string before = plain.substr(0, at), after = plain.substr(at);
    for (const Case& c : cases) {
      EXPECT_EQ(cond::validUtf8(before + c.bytes + after), c.valid) << c.name << " at " << at;
      EXPECT_EQ(cond::validUtf8(before + c.bytes), c.valid) << c.name << " ending, at " << at;
    }
  }
  EXPECT_TRUE(cond::validUtf8(""));
  EXPECT_TRUE(cond::validUtf8(plain + plain));
}

}  // namespace
