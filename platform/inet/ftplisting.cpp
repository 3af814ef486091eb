// The listing parser: LIST lines in the Unix and the DOS form, and DOS name
// masks.
#include "platform/inet/ftpproto.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace plat::ftpproto {

namespace {

// Empty strings are rejected and only ASCII digits pass, so callers can hand the text to stoi or
// stoull without a sign or any other character; the callers' length limits keep those conversions
// from overflowing.
bool IsDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII only and independent of the locale, so names and masks compare the same way everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns 0 to 11 for a three-letter month abbreviation in any case, for example "MAR" gives 2,
// and -1 for anything else, including longer names such as "March".
int MonthIndex(const std::string& s) {
  static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return -1;
  for (int i = 0; i < 12; ++i)
    if (Lower(s[0]) == names[i][0] && Lower(s[1]) == names[i][1] && Lower(s[2]) == names[i][2]) return i;
  return -1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of the counted year.
  y -= m <= 2;
  // Eras are 400-year blocks; the subtraction makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: March 1 gives 0 and January 1 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked through for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// month0 is zero-based, as MonthIndex returns it. The day is added as a plain offset, so the
// callers' check of 1 to 31 is its only range check.
std::int64_t UnixTime(int year, int month0, int day, int hour, int minute) {
  return DaysFromCivil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60;
}

// The UTC year of t.
int YearOf(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

// Accepts "9:05" and "09:05" and rejects "905", "9:5" and "123:45". The colon must be at index 1
// or 2, and exactly two minute digits must follow it.
bool ParseClock(const std::string& s, int& h, int& m) {
  // H:MM or HH:MM
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return false;
  std::string hs = s.substr(0, colon), ms = s.substr(colon + 1);
  if (!IsDigits(hs) || !IsDigits(ms)) return false;
  h = std::stoi(hs);
  m = std::stoi(ms);
  // h and m are already written when the range check fails, so callers use them only on true.
  return h < 24 && m < 60;
}

// A name must be non-empty and must not hold control bytes, DEL or '/', so it cannot stand for a
// path. Bytes of 0x80 and above pass.
bool AcceptableName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/') return false;
  }
  return true;
}

// Half-open byte offsets into the line, so a name can later be cut from the raw line with its
// inner blanks intact.
struct Token {
  std::size_t begin, end;
};

// Splits on runs of spaces and tabs and stops after maxTokens. Text past the last token is left
// for the callers, which read names by offset. A blank line gives no tokens.
std::vector<Token> Tokens(const std::string& line, std::size_t maxTokens) {
  std::vector<Token> t;
  std::size_t i = 0;
  while (i < line.size() && t.size() < maxTokens) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    t.push_back({b, i});
  }
  return t;
}

bool ParseUnixLine(const std::string& line, std::int64_t now, ListEntry& out) {
  // At least the type character and the nine mode characters are needed.
  if (line.size() < 10) return false;
  const char type = line[0];
  if (type != '-' && type != 'd' && type != 'l') return false;
  // The '\0' test is needed because strchr finds the terminator when it is asked for '\0'.
  for (int i = 1; i < 10; ++i)
    if (line[static_cast<std::size_t>(i)] == '\0' || !std::strchr("-rwxsStTlL", line[static_cast<std::size_t>(i)]))
      return false;
  // Twelve tokens are enough to reach the date. A name that spans further tokens is read from the
  // line itself, not from the tokens.
  std::vector<Token> t = Tokens(line, 12);
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  // The date is found by scanning for a month token, with the size just before it and the day and
  // the time or year after it. This tolerates missing or extra owner and group columns. For
  // "-rw-r--r-- 1 u g 1234 Mar 5 12:30 a b" the match is at i=5 and the name is "a b".
  for (std::size_t i = 2; i + 2 < t.size(); ++i) {
    int month = MonthIndex(text(i));
    if (month < 0 || !IsDigits(text(i - 1))) continue;
    std::string dayText = text(i + 1), last = text(i + 2);
    if (!IsDigits(dayText) || dayText.size() > 2) continue;
    int day = std::stoi(dayText);
    if (day < 1 || day > 31) continue;
    int hour = 0, minute = 0, year = 0;
    bool hasClock = ParseClock(last, hour, minute);
    if (!hasClock) {
      if (!IsDigits(last) || last.size() != 4) continue;
      year = std::stoi(last);
    }
    // Exactly one separator after the time or year is skipped; any further blanks belong to the
    // name.
    std::size_t nameStart = t[i + 2].end + 1;
    // A date with no name after it rejects the whole line rather than trying a later month token.
    if (nameStart >= line.size()) return false;
    std::string name = line.substr(nameStart);
    const std::string sizeText = text(i - 1);
    // Any 19-digit number fits in 64 bits, so stoull cannot overflow here.
    if (sizeText.size() > 19) return false;
    const std::uint64_t size = std::stoull(sizeText);
    std::string target;
    if (type == 'l') {
      // A link's size is the length of its target: where " -> " stands
      // that far from the end, the name ends there, whatever arrows the
      // name itself holds. Otherwise the first arrow splits.
      std::size_t arrow = name.find(" -> ");
      // For example, "a -> b -> c" with size 1: the arrow at offset 6 is used, giving the name "a
      // -> b" and the target "c". The "at least 5" condition keeps one name character before the
      // arrow.
      if (size > 0 && size < name.size() && name.size() - size >= 5 &&
          name.compare(name.size() - size - 4, 4, " -> ") == 0)
        arrow = name.size() - size - 4;
      if (arrow != std::string::npos) {
        target = name.substr(arrow + 4);
        name.resize(arrow);
      }
      // A target that could not be a path is not shown at all.
      for (char c : target) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) target.clear();
      }
    }
    if (!AcceptableName(name)) return false;
    out.name = name;
    out.directory = type == 'd';
    out.link = type == 'l';
    out.target = std::move(target);
    out.size = size;
    out.permissions = 0;
    for (int bit = 0; bit < 9; ++bit) {
      const char c = line[static_cast<std::size_t>(1 + bit)];
      // 's' and 't' count as execute and 'S' and 'T' do not. Bit 0 is owner read, which becomes
      // 0400, so "rwxr-xr-x" gives 0755.
      const bool set = bit % 3 == 0 ? c == 'r' : bit % 3 == 1 ? c == 'w' : c == 'x' || c == 's' || c == 't';
      if (set) out.permissions |= 1 << (8 - bit);
    }
    if (hasClock) {
      // Dates without a year are within the last half year.
      year = YearOf(now);
      out.mtime = UnixTime(year, month, day, hour, minute);
      // A date more than a day ahead of now is moved back one year, so a December entry read in
      // January lands in the past year. The day of slack absorbs clock and zone differences.
      if (out.mtime > now + 86400) out.mtime = UnixTime(year - 1, month, day, hour, minute);
    } else {
      // A line that gives a year shows no clock time, so it is taken as midnight.
      out.mtime = UnixTime(year, month, day, 0, 0);
    }
    return true;
  }
  return false;
}

// Parses the form "MM-DD-YY hh:mmAM <DIR>|size name". Only three tokens are split off, and the
// name is taken from the line so that it keeps its blanks.
bool ParseDosLine(const std::string& line, ListEntry& out) {
  std::vector<Token> t = Tokens(line, 3);
  if (t.size() < 3) return false;
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  std::string date = text(0), clock = text(1), third = text(2);
  // MM-DD-YY or MM-DD-YYYY
  if (date.size() != 8 && date.size() != 10) return false;
  if (date[2] != '-' || date[5] != '-') return false;
  std::string ms = date.substr(0, 2), ds = date.substr(3, 2), ys = date.substr(6);
  if (!IsDigits(ms) || !IsDigits(ds) || !IsDigits(ys)) return false;
  int month = std::stoi(ms), day = std::stoi(ds), year = std::stoi(ys);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // Two-digit years 00 to 69 become 2000 to 2069, and 70 to 99 become 1970 to 1999.
  if (ys.size() == 2) year += year < 70 ? 2000 : 1900;
  int hour = 0, minute = 0;
  std::string hm = clock;
  int pm = -1;
  // An AM or PM suffix is glued to the clock, as in "09:15PM", and is stripped before ParseClock.
  if (hm.size() > 2) {
    std::string suffix = hm.substr(hm.size() - 2);
    if (Lower(suffix[0]) == 'a' && Lower(suffix[1]) == 'm') pm = 0;
    if (Lower(suffix[0]) == 'p' && Lower(suffix[1]) == 'm') pm = 1;
    if (pm >= 0) hm.resize(hm.size() - 2);
  }
  if (!ParseClock(hm, hour, minute)) return false;
  if (pm >= 0) {
    if (hour < 1 || hour > 12) return false;
    // 12AM becomes 0, 12PM becomes 12 and 1PM becomes 13; "0:30PM" was refused just above.
    hour = hour % 12 + (pm ? 12 : 0);
  }
  bool dir;
  std::uint64_t size = 0;
  if (third == "<DIR>") {
    dir = true;
  } else if (IsDigits(third) && third.size() <= 19) {
    dir = false;
    size = std::stoull(third);
  } else {
    return false;
  }
  // Unlike the Unix form, all blanks before the name are skipped.
  std::size_t nameStart = t[2].end;
  while (nameStart < line.size() && (line[nameStart] == ' ' || line[nameStart] == '\t')) ++nameStart;
  std::string name = line.substr(std::min(nameStart, line.size()));
  if (!AcceptableName(name)) return false;
  out.name = name;
  out.directory = dir;
  out.link = false;
  out.target.clear();
  out.size = size;
  // -1 marks that the DOS form shows no permission bits.
  out.permissions = -1;
  out.mtime = UnixTime(year, month - 1, day, hour, minute);
  return true;
}

// Matches with a single backtrack point. On a mismatch, the last '*' takes one more character of
// the name and matching resumes after it. '?' matches any one character, and case is ignored for
// ASCII. For "ab.txt" against "*.txt", the star takes "ab", then ".txt" matches.
bool GlobMatch(const std::string& name, const std::string& mask) {
  std::size_t n = 0, m = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Lower(mask[m]) == Lower(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Only trailing '*' may remain once the name is used up; any other mask character left over is a
  // mismatch.
  return m == mask.size();
}
}  // namespace

// Trailing CR and LF are removed, then the Unix form is tried before the DOS form. Neither parser
// writes out unless it succeeds, so out is left untouched on false.
bool ParseListLine(const std::string& raw, std::int64_t now, ListEntry& out) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return false;
  if (ParseUnixLine(line, now, out)) return true;
  return ParseDosLine(line, out);
}

namespace {

// The entries of the lines that `parse` takes (lines end with LF or CR LF).
template <class Parse>
std::vector<ListEntry> ParseLines(const std::string& text, Parse parse) {
  // Lines are split at LF only; each parser strips its own CR. A last line without LF is still
  // parsed, rejected lines are skipped, and empty text gives no entries.
  std::vector<ListEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    // A fresh entry per line, so fields of one line cannot carry over to the next.
    ListEntry e;
    if (parse(text.substr(pos, end - pos), e)) entries.push_back(std::move(e));
    pos = end + 1;
  }
  return entries;
}

}  // namespace

// Every line is dated against the same now.
std::vector<ListEntry> ParseListing(const std::string& text, std::int64_t now) {
  return ParseLines(text, [now](const std::string& line, ListEntry& e) { return ParseListLine(line, now, e); });
}

bool MatchesDosMask(const std::string& name, const std::string& mask) {
  // The mask is non-empty past this line, so mask.back() below is safe.
  if (mask.empty() || mask == "*" || mask == "*.*") return true;
  const bool hasDot = name.find('.') != std::string::npos;
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0) {
    // A dotless name is matched against the mask without its ".*", so "read*.*" accepts "readme"
    // through "read*".
    if (!hasDot) return GlobMatch(name, mask.substr(0, mask.size() - 2));
    return GlobMatch(name, mask);
  }
  // For example, "readme." matches "readme" but not "readme.txt".
  if (mask.back() == '.') return !hasDot && GlobMatch(name, mask.substr(0, mask.size() - 1));
  return GlobMatch(name, mask);
}

bool ParseFactsLine(const std::string& raw, ListEntry& out) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // The facts end at the first blank; the name is all that follows it.
  const std::size_t blank = line.find(' ');
  // A blank must be followed by at least one name byte.
  if (blank == std::string::npos || blank + 1 >= line.size()) return false;
  ListEntry e;
  e.name = line.substr(blank + 1);
  // typed records that a type fact was seen, and only the first one counts. self marks cdir and
  // pdir, whose replaced names skip the name check.
  bool typed = false, self = false;
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  for (std::size_t start = 0; start < blank;) {
    std::size_t end = line.find(';', start);
    // A ';' inside the name is not a fact separator.
    if (end == std::string::npos || end > blank) end = blank;
    const std::string fact = line.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = fact.find('=');
    // Facts without '=' are ignored, including the empty piece after a final ';'.
    if (eq == std::string::npos) continue;
    // Fact names are compared without regard to case; the type value is lowered too, while size
    // and mode values are read as they stand.
    const std::string name = lower(fact.substr(0, eq));
    const std::string value = fact.substr(eq + 1);
    if (name == "type" && !typed) {
      const std::string type = lower(value);
      typed = true;
      // Some servers name these by their paths.
      if (type == "cdir" || type == "pdir") {
        e.name = type == "cdir" ? "." : "..";
        e.directory = true;
        self = true;
      } else if (type == "dir") {
        e.directory = true;
      } else if (type.rfind("os.unix=slink", 0) == 0 || type.rfind("os.unix=symlink", 0) == 0) {
        e.link = true;
      }
    } else if (name == "size") {
      std::uint64_t v = 0;
      bool digits = !value.empty();
      for (char c : value) {
        // Stops before v*10+9 could pass UINT64_MAX. A value that is too long or not numeric
        // leaves the size at 0.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) e.size = v;
    } else if (name == "unix.mode") {
      int v = 0;
      // At most six octal digits keep v within int. Only the low nine bits are kept, so "100644"
      // gives 0644.
      bool octal = !value.empty() && value.size() <= 6;
      for (char c : value) {
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      if (octal) e.permissions = v & 0777;
    }
  }
  // A line without a type fact is not an entry.
  if (!typed) return false;
  if (!self)
    for (unsigned char c : e.name)
      if (c < 0x20 || c == 0x7F || c == '/') return false;
  // out is written only on success.
  out = std::move(e);
  return true;
}

// Splits at LF and keeps each line that ParseFactsLine accepts.
std::vector<ListEntry> ParseFactsListing(const std::string& text) { return ParseLines(text, ParseFactsLine); }

}  // namespace plat::ftpproto
