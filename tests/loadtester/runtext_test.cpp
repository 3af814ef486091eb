/*
 * Checks the load tester's report helpers against exact expected strings and numbers, so any
 * change to their wording, spacing or rounding fails here. Most tests run a table of cases through
 * one helper and report the failing input. The source-file test writes its bytes to a temporary
 * file through the RunTextFile fixture, which deletes the file after each test, and reads it back
 * at several read sizes.
 */
#include "loadtester/RunText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/classes/classes.h"

using namespace runtext;

// The text is scanned once from the left, and matches never overlap: in "@@@" the first two
// characters match and the third "@" is kept. An empty pattern leaves the text unchanged.
TEST(RunText, ReplaceIsOneLeftToRightPass) {
  struct Case {
    const char* src;
    const char* pat;
    const char* rep;
    const char* want;
  } cases[] = {
      {"http://h/?id=@@&copy=@@", "@@", "101", "http://h/?id=101&copy=101"},
      {"no pattern", "@@", "1", "no pattern"},
      {"@@@", "@@", "x", "x@"},
      {"a=1@@b=2", "@@", "\r\nCookie: ", "a=1\r\nCookie: b=2"},
      // A replacement that holds the pattern is not searched again.
      {"@@", "@@", "@@@@", "@@@@"},
      {"", "@@", "x", ""},
      {"abc", "", "x", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(replacestr(c.src, c.pat, c.rep), c.want) << c.src;
}

// Halves round to the even neighbour: 2.5 gives 2 and 7.5 gives 8. NaN, both infinities and values
// too large for int64 (1e30) give 0, and SafeDiv by zero also gives 0.
TEST(RunText, NearestTiesToEvenAndUndefinedIsZero) {
  struct Case {
    long double v;
    std::int64_t want;
  } cases[] = {{0.5L, 0},   {1.5L, 2},   {2.5L, 2},    {-0.5L, 0},  {-1.5L, -2}, {2.4999L, 2},
               {2.5001L, 3}, {7.5L, 8},  {-2.5L, -2},  {1e12L, 1000000000000}};
  for (const Case& c : cases) EXPECT_EQ(Nearest(c.v), c.want) << static_cast<double>(c.v);
  EXPECT_EQ(Nearest(std::numeric_limits<long double>::quiet_NaN()), 0);
  EXPECT_EQ(Nearest(std::numeric_limits<long double>::infinity()), 0);
  EXPECT_EQ(Nearest(-std::numeric_limits<long double>::infinity()), 0);
  EXPECT_EQ(Nearest(1e30L), 0);
  EXPECT_EQ(SafeDiv(1, 0), 0);
  EXPECT_EQ(SafeDiv(0, 0), 0);
}

// A URL of 60 or more characters keeps its first 60 and gets "..." added; 59 characters are left
// as they are.
TEST(RunText, TitleUrlCutsAtSixty) {
  std::string u59(59, 'u'), u60(60, 'u'), u61(61, 'u');
  EXPECT_EQ(TitleUrl(u59), u59);
  EXPECT_EQ(TitleUrl(u60), u60 + "...");
  EXPECT_EQ(TitleUrl(u61), u60 + "...");
}

// A wait of 0 or 1 adds nothing, and the run count appears only when it is above 1. With the fifth
// field set, the username is quoted and followed by two spaces, even when it is empty.
TEST(RunText, SettingsText) {
  struct Case {
    TestSettings s;
    const char* want;
  } cases[] = {
      {{5, 1, 0, false, false, ""}, "5 simultaneous users"},
      {{5, 1, 1, false, false, ""}, "5 simultaneous users"},
      {{5, 1, 2, false, false, ""}, "5 simultaneous users - wait for 2s"},
      {{10, 4, 0, true, false, ""}, "ramp test with up to 10 simultaneous users - 4 runs"},
      {{3, 2, 5, false, true, "bob"}, "3 simultaneous users Username=\"bob\"  - 2 runs - wait for 5s"},
      {{1, 1, 0, false, true, ""}, "1 simultaneous users Username=\"\" "},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingsText(c.s), c.want);
}

// Step i of 10 users over 4 runs is 10*(i+1)/4 rounded: 2.5 gives 2, 5, 7.5 gives 8, then 10. 3
// users over 10 runs starts at 0.3, which gives 1, so no step is below one user.
TEST(RunText, RampUsersPerStep) {
  struct Case {
    int users, runs;
    std::vector<int> want;
  } cases[] = {
      {10, 4, {2, 5, 8, 10}},
      {3, 10, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {1, 1, {1}},
      {20000, 3, {6667, 13333, 20000}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (int i = 0; i < c.runs; ++i) got.push_back(RampUsers(c.users, c.runs, i));
    EXPECT_EQ(got, c.want) << c.users << " users over " << c.runs << " runs";
  }
}

// Reset puts code 200 first with a count of 0. Errors counts every code other than 200, here two
// 404s and one 0. In the big table, 1100 distinct codes plus the first 200 give 1101 entries in
// the order they were added. Index 1000 holds 1999 because index 0 is 200, and adding 1000 again
// raises its count instead of adding an entry.
TEST(RunText, StatusTableKeepsOrderAndGrowsPastAThousand) {
  StatusTable t;
  t.Reset();
  EXPECT_EQ(t.FooterLine(), "Statuscodes: 200:0  ");
  for (int i = 0; i < 5; ++i) t.Add(200);
  t.Add(404);
  t.Add(404);
  EXPECT_EQ(t.FooterLine(), "Statuscodes: 200:5  404:2  ");
  t.Add(0);
  EXPECT_EQ(t.Errors(), 3);

  StatusTable big;
  big.Reset();
  for (int code = 1000; code < 2100; ++code) big.Add(code);
  big.Add(1000);
  ASSERT_EQ(big.codes.size(), 1101u);
  EXPECT_EQ(big.codes.front(), 200);
  EXPECT_EQ(big.codes[1000], 1999);
  EXPECT_EQ(big.codes.back(), 2099);
  EXPECT_EQ(big.CountOf(1000), 2);
  EXPECT_EQ(big.CountOf(2099), 1);
  EXPECT_EQ(big.FooterLine().rfind("Statuscodes: 200:0  1000:2  1001:1  ", 0), 0u);
}

// Header names match in any letter case, values are joined with "@@", and a value is cut to 5000
// characters. CookieHeader turns each "@@" into a new Cookie header line.
TEST(RunText, CookieLineFromSetCookieHeaders) {
  auto line = [](std::initializer_list<const char*> lines) {
    plat::TStringList l;
    for (const char* s : lines) l.Add(s);
    return CookieLine(l);
  };
  EXPECT_EQ(line({"HTTP/1.0 200 OK", "Set-Cookie: a=1; path=/", "Content-Type: text/html", "set-cookie: b=2"}),
            "a=1; path=/@@b=2");
  EXPECT_EQ(line({"HTTP/1.0 200 OK", "Set-Cookie: "}), "@@");
  EXPECT_EQ(line({"HTTP/1.0 200 OK", "Set-Cookie:"}), "@@");
  EXPECT_EQ(line({"HTTP/1.0 200 OK", "Content-Length: 3"}), "");
  EXPECT_EQ(line({"Set-Cooki: x"}), "");
  std::string huge = "Set-Cookie: " + std::string(6000, 'v');
  EXPECT_EQ(line({huge.c_str()}), std::string(5000, 'v'));
  EXPECT_EQ(CookieHeader("a=1@@b=2"), "a=1\r\nCookie: b=2");
  EXPECT_EQ(CookieHeader(""), "");
}

class RunTextFile : public ::testing::Test {
 protected:
  std::string path = std::string(::testing::TempDir()) + "runtext_src.htm";
  void Write(const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void TearDown() override { std::remove(path.c_str()); }
};

// Whatever the size of the pieces the file is read in, and however much of
// it is kept, the length and the kept text are those of the whole text.
TEST_F(RunTextFile, ReadTextLinesNormalisesLineEndsAndStopsAtNul) {
  // Bare CR and bare LF both become CRLF, and a last line without an ending gets one. Reading
  // stops at the first NUL, which still ends a line that was open: "more\r\0" gives "more\r\n".
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
      {"one\r\n", "one\r\n"},
      {"", ""},
      {"\n\n", "\r\n\r\n"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {"end\r", "end\r\n"},
      {std::string("ab\0cd\n", 6), "ab\r\n"},
      {std::string("line\r\nmore\r\0\nafter", 18), "line\r\nmore\r\n"},
      {std::string("\0text", 5), ""},
  };
  for (const Case& c : cases) {
    Write(c.bytes);
    // Piece sizes of 1 and 2 split a CRLF across two reads, which must still count as one line
    // end. Whatever keep is, length counts the whole normalised text.
    for (std::size_t piece : {1, 2, 3, 5, 65536}) {
      for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::string::npos}) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " piece " + std::to_string(piece) + " keep " +
                     std::to_string(keep));
        const TextLines t = ReadTextLines(path, keep, piece);
        EXPECT_EQ(t.length, static_cast<std::int64_t>(c.want.size()));
        EXPECT_EQ(t.head, c.want.substr(0, keep));
      }
    }
  }
  EXPECT_THROW(ReadTextLines(path + ".missing", kSourceShown), plat::EFOpenError);
}

// The byte count in the header comes from the first field, not from the kept text. Up to 64000
// bytes the header is plain; beyond that the header and footer say the text was truncated. Either
// way only 60000 characters are shown.
TEST(RunText, SourceViewCutsAt60000AndNotesPast64000) {
  const std::string head = std::string(44, '-');
  std::string v = SourceViewText({64000, std::string(64000, 'x')});
  EXPECT_EQ(v, "HTML Source (64000 Bytes)\r\n" + head + "\r\n" + std::string(60000, 'x'));
  const std::string note = " Bytes) truncated to 60kb by Brontavel\r\n" + head + "\r\n" + std::string(60000, 'x') +
                           "\r\ntruncated by Brontavel";
  EXPECT_EQ(SourceViewText({64001, std::string(64001, 'x')}), "HTML Source (64001" + note);
  // Only the shown part need be kept, however long the text.
  EXPECT_EQ(SourceViewText({5000000000LL, std::string(kSourceShown, 'x')}), "HTML Source (5000000000" + note);
  EXPECT_EQ(SourceViewText({4, "hi\r\n"}), "HTML Source (4 Bytes)\r\n" + head + "\r\nhi\r\n");
}

// 2000 ms over 10 requests gives 200 ms each, which is 3600000/200 = 18000 requests per hour.
// 12345 bytes is 12 KB in whole numbers, and 12 KB over 2 s gives 6 kb/sec.
TEST(RunText, RunFigures) {
  auto l = RunSummaryLines(2000, 10, 12345);
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], " ");
  EXPECT_EQ(l[1], "Average Results of this Run:");
  EXPECT_EQ(l[2], "  Overall Time: 2000 msec");
  EXPECT_EQ(l[3], "  Average Request Time: 200 msec (equals ~18000 Requests/h)");
  EXPECT_EQ(l[4], "  Total Bytes: 12345 Bytes (12 KB) (Throughput ~6 kb/sec)");

  // A run that took no measurable time: nothing to divide by, so 0.
  auto z = RunSummaryLines(0, 3, 999);
  EXPECT_EQ(z[2], "  Overall Time: 0 msec");
  EXPECT_EQ(z[3], "  Average Request Time: 0 msec (equals ~0 Requests/h)");
  EXPECT_EQ(z[4], "  Total Bytes: 999 Bytes (0 KB) (Throughput ~0 kb/sec)");

  // Past 4 GiB the count is printed whole.
  EXPECT_EQ(RunSummaryLines(2000, 1, 5000000123LL)[4],
            "  Total Bytes: 5000000123 Bytes (5000000 KB) (Throughput ~2500000 kb/sec)");

  EXPECT_EQ(AverageLine(false, 10, 1, 200), "  Average Request Time after 1 runs: 200 msec (equals ~18000 Requests/h)");
  EXPECT_EQ(AverageLine(true, 5, 1, 250), "  Average Request Time for 5 simultaneous users: 250 msec (equals ~14400 Requests/h)");
  EXPECT_EQ(AverageLine(false, 1, 2, 0), "  Average Request Time after 2 runs: 0 msec (equals ~0 Requests/h)");

  // This is the difference of the first two counts as a share of the third: (2-0)/5 gives 40
  // percent and (5-2)/10 gives 30.
  EXPECT_EQ(Nearest(RampErrorPercent(2, 0, 5)), 40);
  EXPECT_EQ(Nearest(RampErrorPercent(5, 2, 10)), 30);
}
