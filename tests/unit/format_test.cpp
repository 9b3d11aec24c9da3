/*
 * Checks that FormatMessage turns a first value and any further values into one line of text. A
 * text holding verbs acts as a format, and any other first value is printed with each further
 * value appended after one blank. Records are printed through their Fields() tuples. Each test
 * builds a list of named Case values and hands it to ExpectCases, so a failing case is reported by
 * its name.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using platform::Error;
using platform::FormatMessage;
using namespace std::chrono_literals;

// Record printed through Fields(): its fields come out in tuple order, joined by one blank, so
// Inner{7, "abc"} prints as {7 abc}.
struct Inner {
  std::int64_t Num = 0;
  std::string Word;
  // The tuple order sets the print order, and under %+v each field carries the name shown in the
  // tests, as in {Num:7 Word:abc}.
  static constexpr auto Fields() {
    return std::make_tuple(
        platform::MakeField("Num", "Num", "num", &Inner::Num),
        platform::MakeField("Word", "Word", "word", &Inner::Word));
  }
};

// Holds an Inner, so the tests show a nested record printed in its own braces inside the outer
// ones.
struct Outer {
  Inner Report;
  std::string UserName;
  bool AutoUpload = false;
  static constexpr auto Fields() {
    return std::make_tuple(
        platform::MakeField("Report", "Report", "", &Outer::Report),
        platform::MakeField("UserName", "UserName", "", &Outer::UserName),
        platform::MakeField("AutoUpload", "AutoUpload", "",
                            &Outer::AutoUpload));
  }
};

// One check: got is the formatted result, want the expected text, and name labels the failure.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ, so every case in the list is checked even after one fails.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Two rules are traced here. A text alone is printed as is, even with % in it. With more values, a
// trailing blank in the text plus the appended blank gives two blanks, as in "err:  disk full".
TEST(FormatMessageTest, FirstValueRules) {
  // A std::string rather than a literal, to show a text held in a variable is also printed as is
  // when it comes alone.
  const std::string with_percent = "disk 100% full";
  ExpectCases({
      {"percent text alone stays", FormatMessage("disk 100% full"),
       "disk 100% full"},
      {"verb text alone stays", FormatMessage("a %d b %s"), "a %d b %s"},
      {"std::string alone", FormatMessage(with_percent), "disk 100% full"},
      {"plain text appends one blank per value", FormatMessage("count", 3),
       "count 3"},
      {"several values", FormatMessage("a", 1, "b", true), "a 1 b true"},
      {"trailing blank gives two blanks",
       FormatMessage("save skarvel.conf err: ", Error::Msg("disk full")),
       "save skarvel.conf err:  disk full"},
      {"os line", FormatMessage("current os info:", "linux", "amd64"),
       "current os info: linux amd64"},
      {"text with verbs is a format", FormatMessage("x=%d y=%s", 5, "z"),
       "x=5 y=z"},
      {"percent literal in a format", FormatMessage("100%% of %d", 3),
       "100% of 3"},
      {"first value a number", FormatMessage(42), "42"},
      {"first value a number with values", FormatMessage(42, "x", 1.5),
       "42 x 1.5"},
      {"first value an error keeps its percent",
       FormatMessage(Error::Msg("50% off %d"), 7), "50% off %d 7"},
      {"first value a record", FormatMessage(Inner{1, "a"}, 2), "{1 a} 2"},
      {"empty text with a value", FormatMessage("", 5), " 5"},
  });
}

// Default forms under %v. A pointer to a record adds a leading &. A null pointer, nullptr, an
// empty optional and an Error() built with no message each print <nil>.
TEST(FormatMessageTest, DefaultForms) {
  Inner inner{7, "abc"};
  // UserName is empty, so the nested case prints {{3 7z}  false}, where the empty field sits
  // between two blanks.
  Outer outer{{3, "7z"}, "", false};
  std::vector<Inner> list{{1, "a"}, {2, "b"}};
  // A null C string appended after "v=" adds only the joining blank, giving "v= ".
  const char* null_text = nullptr;
  ExpectCases({
      {"record", FormatMessage("%v", inner), "{7 abc}"},
      {"record with names", FormatMessage("%+v", inner), "{Num:7 Word:abc}"},
      {"pointer to record", FormatMessage("%v", &inner), "&{7 abc}"},
      {"pointer to record with names", FormatMessage("%+v", &outer),
       "&{Report:{Num:3 Word:7z} UserName: AutoUpload:false}"},
      {"nested record without names", FormatMessage("%v", outer),
       "{{3 7z}  false}"},
      {"record appended", FormatMessage("got", inner), "got {7 abc}"},
      {"null pointer", FormatMessage("%v", static_cast<Inner*>(nullptr)),
       "<nil>"},
      {"list of numbers", FormatMessage("%v", std::vector<int>{1, 2, 3}),
       "[1 2 3]"},
      {"list of texts",
       FormatMessage("files", std::vector<std::string>{"a b", "c"}),
       "files [a b c]"},
      {"empty list", FormatMessage("%v", std::vector<int>{}), "[]"},
      {"list of records", FormatMessage("%+v", list),
       "[{Num:1 Word:a} {Num:2 Word:b}]"},
      {"truth values", FormatMessage("%v %v", true, false), "true false"},
      {"truth value verb", FormatMessage("%t", true), "true"},
      {"nullptr", FormatMessage("v", nullptr), "v <nil>"},
      {"ok error", FormatMessage("err", Error()), "err <nil>"},
      {"failed error", FormatMessage("err: %v", Error::Msg("boom")),
       "err: boom"},
      {"error as %s", FormatMessage("err: %s", Error::Msg("boom")),
       "err: boom"},
      {"wrapped error", FormatMessage("remove: %w", Error::Msg("busy")),
       "remove: busy"},
      {"%w of a text", FormatMessage("%w", "x"), "%!w(string=x)"},
      {"nullopt", FormatMessage("%v", std::optional<int>()), "<nil>"},
      {"optional with value", FormatMessage("%v", std::optional<int>(4)), "4"},
      {"null C string", FormatMessage("v=", null_text), "v= "},
      {"negative", FormatMessage("%v", std::int64_t{-5}), "-5"},
      {"unsigned max",
       FormatMessage("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"float", FormatMessage("%v %v %v", 0.5, 3.0, -2.25), "0.5 3 -2.25"},
      {"plus on numbers adds no sign", FormatMessage("%+v", 5), "5"},
  });
}

// Durations print in units. Zero is 0s, 1500ms is 1.5s and 62500ms is 1m2.5s. An hour count keeps
// its zero minutes and seconds, so 2h prints as 2h0m0s.
TEST(FormatMessageTest, Durations) {
  ExpectCases({
      {"zero", FormatMessage("%v", 0ms), "0s"},
      {"nanoseconds", FormatMessage("%v", 5ns), "5ns"},
      {"microseconds", FormatMessage("%v", 1200ns), "1.2\xC2\xB5s"},
      {"milliseconds", FormatMessage("duration=%s", 850ms), "duration=850ms"},
      {"fraction of a second", FormatMessage("%v", 1500ms), "1.5s"},
      {"minutes", FormatMessage("%v", 62500ms), "1m2.5s"},
      {"hours", FormatMessage("%v", 2h), "2h0m0s"},
      {"negative", FormatMessage("%v", -1s), "-1s"},
      {"appended", FormatMessage("took", 3s), "took 3s"},
  });
}

// Width, left-justify, zero-pad, sign, precision, hex and quoting flags, as in printf. Zero
// padding keeps the sign first, so -42 at width 5 prints as -0042.
TEST(FormatMessageTest, PrintfVerbs) {
  ExpectCases({
      {"integer", FormatMessage("%d", -42), "-42"},
      {"width", FormatMessage("[%5d]", 42), "[   42]"},
      {"left", FormatMessage("[%-5s]", "ab"), "[ab   ]"},
      {"zero pad", FormatMessage("[%05d]", -42), "[-0042]"},
      {"sign", FormatMessage("%+d", 3), "+3"},
      {"precision", FormatMessage("%.2f", 3.14159), "3.14"},
      {"width and precision", FormatMessage("[%8.3f]", 2.5), "[   2.500]"},
      {"exponent", FormatMessage("%e", 1234.5), "1.234500e+03"},
      {"hex", FormatMessage("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {"string precision", FormatMessage("%.3s", "abcdef"), "abc"},
      {"quoted", FormatMessage("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {"character", FormatMessage("%c", 65), "A"},
      {"std::string value", FormatMessage("%s!", std::string("hi")), "hi!"},
  });
}

// A mismatch leaves marker text in the output. A wrong verb prints %!verb(type=value). A verb with
// no value prints MISSING. Leftover values are listed after EXTRA as type=value, joined by commas.
// A % with no verb after it prints NOVERB.
TEST(FormatMessageTest, MismatchedAndMissingValues) {
  ExpectCases({
      {"wrong verb for text", FormatMessage("%d", "abc"), "%!d(string=abc)"},
      {"wrong verb for number", FormatMessage("%s", 5), "%!s(int=5)"},
      {"wrong verb for bool", FormatMessage("%d", true), "%!d(bool=true)"},
      {"float as integer", FormatMessage("%d", 1.5), "%!d(float64=1.5)"},
      {"nil as text", FormatMessage("%s", nullptr), "%!s(<nil>)"},
      {"missing value", FormatMessage("%d and %s", 1), "1 and %!s(MISSING)"},
      {"extra values", FormatMessage("n=%d", 1, "x", 2),
       "n=1%!(EXTRA string=x, int=2)"},
      {"percent at the end", FormatMessage("50%", 1),
       "50%!(NOVERB)%!(EXTRA int=1)"},
  });
}

}  // namespace
