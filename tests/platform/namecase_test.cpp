// File names compared ignoring letter case, for every letter that has one
// in a UTF-8 name, as the Unicode library folds them; names that are not
// UTF-8 keep to their ASCII letters.
#include "platform/fs/namecase.h"

#include <gtest/gtest.h>

#include <string>

using plat::FoldedFileName;
using plat::SameFileName;

namespace {

// One case: two names, whether they must count as the same name, and a label for failure messages.
struct Pair {
  const char* what;
  std::string a, b;
  bool same;
};

// Folding can turn one letter into two ("sharp s and ss") and does no normalising. A name that is
// not valid UTF-8 folds only its ASCII letters: a stray byte, a cut sequence, an overlong form or
// a surrogate each makes a name invalid. Paths are judged part by part between slashes, so a part
// that is not UTF-8 does not stop the other parts folding fully.
TEST(FileNameCase, PairsFoldAlikeOrApart) {
  const Pair pairs[] = {
      {"ASCII", "Logo.png", "logo.png", true},
      {"ASCII, every letter", "INDEX.HTM", "index.htm", true},
      {"ASCII, other letters", "a.htm", "b.htm", false},
      {"ASCII, not letters", "a-1_[x].htm", "a-1_[x].htm", true},
      {"umlaut file", "\xC3\x9C" "ber.htm", "\xC3\xBC" "ber.htm", true},
      {"umlaut folder", "\xC3\x84RGER", "\xC3\xA4rger", true},
      {"umlaut against its base letter", "\xC3\xBC" "ber.htm", "uber.htm", false},
      {"umlaut composed and decomposed: no normalising", "\xC3\xBC", "u\xCC\x88", false},
      {"sharp s and SS", "Stra\xC3\x9F" "e.htm", "STRASSE.HTM", true},
      {"sharp s and ss", "\xC3\x9F", "ss", true},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F", true},
      {"Greek", "\xCE\xA3\xCE\x95\xCE\x9B\xCE\x8A\xCE\x94\xCE\x91", "\xCF\x83\xCE\xB5\xCE\xBB\xCE\xAF\xCE\xB4\xCE\xB1",
       true},
      {"Greek final sigma", "\xCF\x82", "\xCE\xA3", true},
      {"Greek, other letters", "\xCE\xB1", "\xCE\xB2", false},
      {"Cyrillic", "\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC", true},
      {"Cyrillic yo", "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0", true},
      {"Latin I and i", "I", "i", true},
      {"dotted capital I and i (not Turkish folding)", "\xC4\xB0", "i", false},
      {"dotted capital I and i with a dot above", "\xC4\xB0", "i\xCC\x87", true},
      {"dotless i and i", "\xC4\xB1", "i", false},
      {"dotless i and I", "\xC4\xB1", "I", false},
      {"a letter beyond 16 bits", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret
      {"Latin-1 bytes: no letters but ASCII's", "\xC4rger", "\xE4rger", false},
      {"Latin-1 bytes, ASCII letters still fold", "LOGO\xFF.png", "logo\xFF.png", true},
      {"a UTF-8 letter in a name that is not UTF-8", "\xC3\x9C\xFF", "\xC3\xBC\xFF", false},
      {"a cut sequence", "\xC3\x9C\xC3", "\xC3\xBC\xC3", false},
      {"an overlong slash", "A\xC0\xAF", "a\xC0\xAF", true},
      {"a surrogate in UTF-8", "\xC3\x9C\xED\xA0\x80", "\xC3\xBC\xED\xA0\x80", false},
      {"paths, part by part", "\xC3\x84rger/X\xFF/\xC3\x9C" "ber", "\xC3\xA4RGER/x\xFF/\xC3\xBC" "BER", true},
      {"paths, another part", "\xC3\x84rger/a", "\xC3\xA4rger/b", false},
      {"empty", "", "", true},
      {"empty and not", "", "a", false},
  };
  // Each pair is checked both ways and through FoldedFileName, so SameFileName must agree with
  // comparing folded forms.
  for (const Pair& p : pairs) {
    EXPECT_EQ(SameFileName(p.a, p.b), p.same) << p.what;
    EXPECT_EQ(SameFileName(p.b, p.a), p.same) << p.what << ", the other way";
    EXPECT_EQ(FoldedFileName(p.a) == FoldedFileName(p.b), p.same) << p.what << ", folded";
  }
}

// FoldedFileName changes only letters. It keeps single slashes, runs of slashes, a trailing slash
// and an embedded NUL byte, and a letter may grow into two characters.
TEST(FileNameCase, FoldedForms) {
  const std::pair<std::string, std::string> forms[] = {
      {"Index.HTM", "index.htm"},
      {"\xC3\x9C" "ber/\xC3\x84RGER", "\xC3\xBC" "ber/\xC3\xA4rger"},
      {"Stra\xC3\x9F" "e", "strasse"},
      {"\xC4\xB0", "i\xCC\x87"},
      {"\xC4\xB1", "\xC4\xB1"},
      // Not UTF-8: the ASCII letters alone.
      {"A\xC4" "B\xC3\x9C\xFF", "a\xC4" "b\xC3\x9C\xFF"},
      {"/", "/"},
      {"a//B/", "a//b/"},
      {std::string("N\0L", 3), std::string("n\0l", 3)},
  };
  for (const auto& [name, folded] : forms) EXPECT_EQ(FoldedFileName(name), folded) << name;
}

}  // namespace
