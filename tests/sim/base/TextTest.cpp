// The text helpers of the bench's messages: the did-you-mean of a mistyped name, and a
// long input quoted cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.h"

namespace {

// The name suggested for a word: the nearest within a quarter of its length (two edits
// at least), none for a word longer than 128 characters, whatever the names.
TEST(Text, DidYouMeanSuggestsTheNearestNameWithinItsBound) {
  std::string long128(128, 'k'), long129(129, 'k');
  struct Case {
    std::string word;
    std::vector<std::string> names;
    std::string suggested;  // empty: none
  };
  const Case cases[] = {
      {"pmic.typ", {"pmic.type", "pmic.types.x"}, "pmic.type"},
      // Two edits are a typo of a short word, three are not.
      {"abcdefgh", {"abcdefghij"}, "abcdefghij"},
      {"abcdefgh", {"abcdefghijk"}, ""},
      {"kitten", {"xyzabc", "sitting"}, ""},
      // The nearest of several, and the first of two as near.
      {"kitten", {"sitting", "kitchen", "bitten"}, "bitten"},
      {"kitten", {"sitting", "mitten", "bitten"}, "mitten"},
      // A name whose start matches is not near for that alone.
      {"setup.hpet_enabel", {"setup.hpet_enable_and_more_and_more"}, ""},
      // The longest word looked up, and one above it: a name made of the word and a
      // prefix (as a prefix key's suggestion is) is not searched.
      {long128, {"pmic.registers." + long128.substr(1)}, "pmic.registers." + long128.substr(1)},
      {long129, {long129.substr(1)}, ""},
      {std::string(900'000, 'a'), {"pmic.registers." + std::string(900'000, 'a')}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word.substr(0, 40));
    EXPECT_EQ(sim::didYouMean(c.word, c.names), c.suggested.empty() ? "" : " (did you mean '" + c.suggested + "'?)");
  }
}

// A text of up to 80 characters is quoted whole, a longer one by its first 60, an
// ellipsis and its length.
TEST(Text, AbridgedCutsALongText) {
  std::string eighty(80, 'x');
  EXPECT_EQ(sim::abridged(eighty), eighty);
  EXPECT_EQ(sim::abridged(eighty + "y"), std::string(60, 'x') + "... (81 characters)");
  EXPECT_EQ(sim::abridged(std::string(900'000, 'a')), std::string(60, 'a') + "... (900,000 characters)");
}

// One is singular, every other count plural, none included.
TEST(Text, CountedNamesTheNounInItsNumber) {
  EXPECT_EQ(sim::counted(0, "defect"), "0 defects");
  EXPECT_EQ(sim::counted(1, "defect"), "1 defect");
  EXPECT_EQ(sim::counted(2, "wait"), "2 waits");
}

}  // namespace
