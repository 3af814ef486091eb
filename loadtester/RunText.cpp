/*
 * Builds the texts and figures a load test reports: the settings line, ramp step sizes, status
 * code counts, cookie lines, the source view and the run summaries. Rounding goes through Nearest
 * and division through SafeDiv, so a zero duration or user count shows 0 instead of a non-finite
 * figure. StatusTable keeps codes and counts as parallel vectors with 200 seeded at index 0.
 * ReadTextLines streams a file in pieces and SourceViewText formats what it kept.
 */
#include "loadtester/RunText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/classes/classes.h"

namespace runtext {

std::string replacestr(const std::string& source, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return source;
  std::string out;
  out.reserve(source.size());
  std::size_t from = 0;
  // Each search resumes after the inserted text, so replacing "a" by "aa" in "aa" gives "aaaa"
  // rather than looping.
  for (std::size_t at; (at = source.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
    out.append(source, from, at - from);
    out += replacement;
  }
  out.append(source, from, std::string::npos);
  return out;
}

std::int64_t Nearest(long double v) {
  if (!std::isfinite(v)) return 0;
  // Beyond this the value is no meaningful figure any more.
  if (v >= 9.2e18L || v <= -9.2e18L) return 0;
  // Round half to even regardless of the caller's rounding mode.
  long double f = std::floor(v);
  long double diff = v - f;
  auto i = static_cast<std::int64_t>(f);
  if (diff > 0.5L) return i + 1;
  if (diff < 0.5L) return i;
  // Exactly half: floor makes negatives work too, so 2.5 gives 2, 3.5 gives 4, and -2.5 (f = -3,
  // odd, so -3 % 2 is -1) gives -2.
  return (i % 2 == 0) ? i : i + 1;
}

std::string NearestStr(long double v) { return std::to_string(Nearest(v)); }

long double SafeDiv(long double a, long double b) {
  if (b == 0) return 0;
  long double q = a / b;
  return std::isfinite(q) ? q : 0;
}

std::string TitleUrl(const std::string& url) {
  if (url.size() < 60) return url;
  return url.substr(0, 60) + "...";
}

std::string SettingsText(const TestSettings& s) {
  std::string t = std::to_string(s.users) + " simultaneous users";
  // A ramp test replaces the plain wording instead of adding to it.
  if (s.ramp) t = "ramp test with up to " + std::to_string(s.users) + " simultaneous users";
  if (s.useusername) t += " Username=\"" + s.username + "\" ";
  if (s.runs > 1) t += " - " + std::to_string(s.runs) + " runs";
  if (s.wait > 1) t += " - wait for " + std::to_string(s.wait) + "s";
  return t;
}

std::int32_t RampUsers(std::int64_t users, std::int64_t runs, std::int32_t runindex) {
  long double per = SafeDiv(static_cast<long double>(users), static_cast<long double>(runs));
  // With 10 users over 4 runs, per is 2.5 and the steps give 2, 5, 8 (7.5 to even) and 10; runs of
  // 0 make per 0, clamped to 1 below.
  std::int64_t n = Nearest(per * (static_cast<long double>(runindex) + 1));
  if (n < 1) n = 1;
  return static_cast<std::int32_t>(n);
}

void StatusTable::Reset() {
  // 200 stays at index 0 with count 0, so it heads the footer line even before any 200 arrives.
  codes.assign(1, 200);
  counts.assign(1, 0);
}

void StatusTable::Add(std::int32_t code) {
  // A default-constructed table is empty, so the first Add seeds 200 before counting.
  if (codes.empty()) Reset();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) {
      ++counts[i];
      return;
    }
  }
  codes.push_back(code);
  counts.push_back(1);
}

std::int64_t StatusTable::CountOf(std::int32_t code) const {
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == code) return counts[i];
  return 0;
}

std::int64_t StatusTable::Errors() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] != 200) n += counts[i];
  return n;
}

std::string StatusTable::FooterLine() const {
  std::string s = "Statuscodes: ";
  for (std::size_t i = 0; i < codes.size(); ++i) s += std::to_string(codes[i]) + ":" + std::to_string(counts[i]) + "  ";
  return s;
}

std::string CookieLine(const plat::TStringList& header) {
  std::string c;
  for (int i = 0; i < header.Count(); ++i) {
    const std::string& line = header[i];
    // Prefix compared case-insensitively on the first 11 characters only.
    if (line.size() >= 11 && plat::UpperCase(line.substr(0, 11)) == "SET-COOKIE:") {
      // Skips "Set-Cookie:" and the one character after it; a 12-character line adds nothing but
      // the separator.
      if (line.size() > 12) c.append(line, 12, 5000);
      c += "@@";
    }
  }
  // Drops the trailing "@@"; with no Set-Cookie lines the result stays empty.
  if (c.size() > 2) c.resize(c.size() - 2);
  return c;
}

// "a@@b" becomes "a\r\nCookie: b"; the first value gets no prefix here.
std::string CookieHeader(const std::string& line) { return replacestr(line, "@@", "\r\nCookie: "); }

TextLines ReadTextLines(const std::string& path, std::size_t keep, std::size_t piece) {
  plat::TFileStream in(path, plat::fmOpenRead);
  TextLines t;
  auto add = [&](const char* p, std::size_t n) {
    t.length += static_cast<std::int64_t>(n);
    if (t.head.size() < keep) t.head.append(p, std::min(n, keep - t.head.size()));
  };
  std::vector<char> buffer(std::max<std::size_t>(piece, 1));
  bool lineOpen = false;   // characters since the last line end
  bool crEnded = false;    // the last piece ended with a CR: an LF next is its partner
  for (;;) {
    const std::int64_t got = in.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (got <= 0) break;
    const char* p = buffer.data();
    std::size_t n = static_cast<std::size_t>(got);
    const char* nul = static_cast<const char*>(std::memchr(p, 0, n));
    // A NUL cuts this piece short, and the loop stops after it.
    if (nul) n = static_cast<std::size_t>(nul - p);
    // An LF opening this piece belongs to the CR that ended the previous one.
    std::size_t i = (crEnded && n > 0 && p[0] == '\n') ? 1 : 0;
    crEnded = false;
    // The next CR and LF, each searched again only once passed.
    const char* cr = nullptr;
    const char* lf = nullptr;
    while (i < n) {
      // The cached positions are searched again only once passed, so each piece is scanned about
      // once per character.
      if (!cr || cr < p + i) cr = static_cast<const char*>(std::memchr(p + i, '\r', n - i));
      if (!lf || lf < p + i) lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
      if (!cr) cr = p + n;
      if (!lf) lf = p + n;
      const std::size_t e = static_cast<std::size_t>(std::min(cr, lf) - p);
      // No line end in the rest of the piece: the text is added and the line stays open into the
      // next piece.
      if (e == n) {
        add(p + i, n - i);
        lineOpen = true;
        break;
      }
      add(p + i, e - i);
      // Every line end counts as CR LF, so "a\nb" gives a length of 6.
      add("\r\n", 2);
      lineOpen = false;
      i = e + 1;
      if (p[e] == '\r') {
        if (i < n && p[i] == '\n')
          ++i;
        else if (i == n)
          crEnded = true;
      }
    }
    if (nul) break;
  }
  // A last line without an end still gets its CR LF.
  if (lineOpen) add("\r\n", 2);
  return t;
}

std::string SourceViewText(const TextLines& t) {
  const std::string n = std::to_string(t.length);
  const std::string shown = t.head.substr(0, kSourceShown);
  const std::string rule(44, '-');
  // Up to 64000 bytes no truncation note is added, though head is cut to kSourceShown either way.
  if (t.length <= 64000) return "HTML Source (" + n + " Bytes)\r\n" + rule + "\r\n" + shown;
  return "HTML Source (" + n + " Bytes) truncated to 60kb by Brontavel\r\n" + rule + "\r\n" + shown +
         "\r\ntruncated by Brontavel";
}

std::vector<std::string> RunSummaryLines(long double ms, std::int32_t users, std::int64_t bytes) {
  const long double days = ms / (24.0L * 60 * 60 * 1000);
  std::vector<std::string> l;
  l.push_back(" ");
  l.push_back("Average Results of this Run:");
  l.push_back("  Overall Time: " + NearestStr(ms) + " msec");
  // Requests per hour is users / days / 24: 10 users in 3600000 ms gives days = 1/24, so 240 / 24
  // = 10.
  l.push_back("  Average Request Time: " + NearestStr(SafeDiv(ms, users)) + " msec (equals ~" +
              NearestStr(SafeDiv(SafeDiv(users, days), 24)) + " Requests/h)");
  // KB is whole thousands; kilobytes per millisecond times 1000 gives kilobytes per second.
  l.push_back("  Total Bytes: " + std::to_string(bytes) + " Bytes (" + std::to_string(bytes / 1000) +
              " KB) (Throughput ~" + NearestStr(SafeDiv(static_cast<long double>(bytes) / 1000, ms) * 1000) +
              " kb/sec)");
  return l;
}

std::string AverageLine(bool ramp, std::int32_t runusers, long double runsaveraged, long double A) {
  // 3600000 / A requests per hour; an A of 0 shows 0.
  std::string tail = ": " + NearestStr(A) + " msec (equals ~" + NearestStr(SafeDiv(60.0L * 60 * 1000, A)) +
                     " Requests/h)";
  if (ramp) return "  Average Request Time for " + std::to_string(runusers) + " simultaneous users" + tail;
  return "  Average Request Time after " + NearestStr(runsaveraged) + " runs" + tail;
}

long double RampErrorPercent(std::int64_t errors, std::int64_t preverrors, std::int32_t runusers) {
  // Only the errors new since the previous step, as a percentage of this step's users.
  return SafeDiv(static_cast<long double>(errors - preverrors), runusers) * 100;
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}

}  // namespace runtext
