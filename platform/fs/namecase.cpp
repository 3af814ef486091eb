#include "platform/fs/namecase.h"

#include <unicode/uchar.h>  // U_FOLD_CASE_DEFAULT
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/classes/classes.h"

namespace plat {

namespace {

// A name in an unknown encoding: its ASCII letters are all that can be
// read as letters.
std::string FoldedAscii(const std::string& part) { return LowerCase(part); }

// One part, no '/' in it.
std::string FoldedPart(const std::string& part) {
  const bool ascii = std::all_of(part.begin(), part.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii || part.size() > INT_MAX / 4) return FoldedAscii(part);
  const auto length = static_cast<int32_t>(part.size());
  // A UTF-8 name never needs more UTF-16 units than it has bytes.
  std::vector<UChar> wide(part.size());
  int32_t wideLength = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length, &wideLength, part.data(), length, &error);
  if (U_FAILURE(error)) return FoldedAscii(part);  // not valid UTF-8
  // Full folding gives at most three units for one.
  std::vector<UChar> folded(static_cast<std::size_t>(wideLength) * 3);
  error = U_ZERO_ERROR;
  const int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                             wideLength, U_FOLD_CASE_DEFAULT, &error);
  if (U_FAILURE(error)) return FoldedAscii(part);
  std::string out(static_cast<std::size_t>(foldedLength) * 3, '\0');
  int32_t outLength = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, folded.data(), foldedLength, &error);
  if (U_FAILURE(error)) return FoldedAscii(part);
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

}  // namespace

std::string FoldedFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    out += FoldedPart(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

bool SameFileName(const std::string& a, const std::string& b) { return a == b || FoldedFileName(a) == FoldedFileName(b); }

}  // namespace plat
