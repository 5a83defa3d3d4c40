/*
 * Runs Requested over English and Turkish messages, pairing requests with close variants that must
 * not count, such as questions, refusals and longer words that contain "remember".
 */
#include "server/internal/memory/saveintent/saveintent.h"

#include <gtest/gtest.h>

namespace morvalix::memory::saveintent {
namespace {

TEST(SaveIntentTest, Requested) {
  struct Case {
    const char* text;
    bool want;
  };
  // Up to six words may stand between "save" and "to memory": five pass, none passes, seven fail.
  // A refusal anywhere wins, so "Do not remember this, remember that instead" is no request. "You
  // should Remember the" passes because "you" is not directly before "remember".
  const Case cases[] = {
      {"Please remember to run the linter", true},
      {"remember this: the port is 8080", true},
      {"You should Remember the staging URL.", true},
      {"you remember the staging URL", false},
      {"Remember that we deploy on Fridays", true},
      {"ok. Remember: tabs, not spaces", true},
      {"Fixed it!\n  please   remember the flag", true},
      {"hafızaya kaydet", true},
      {"Bunu HAFIZAYA KAYDET lütfen", true},
      {"bunu hafızaya kaydetme", false},
      {"hafızaya kaydetmeyin", false},
      {"Save this decision to memory", true},
      {"save this very important design decision to memory", true},
      {"save one two three four five six seven to memory", false},
      {"save to memory", true},
      {"do you remember the port?", false},
      {"I remember the port", false},
      {"don't save this", false},
      {"Do not remember this, remember that instead", false},
      {"never remember that", false},
      {"the remembered value", false},
      {"how do I save a file", false},
      {"remembering things is hard", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(Requested(tc.text), tc.want);
  }
}

}  // namespace
}  // namespace morvalix::memory::saveintent
