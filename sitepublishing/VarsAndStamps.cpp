// Dates, upload stamps, the variables and the stamp list.
#include "sitepublishing/PrjCls.h"

#include <langinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/fs/namecase.h"
#include "sitepublishing/ProjectText.h"

using plat::Format;
using plat::Trim;
using plat::UpperCase;
using namespace prjtext;

// ---- date and time -------------------------------------------------------------

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  using namespace std::chrono;
  // Day 0 is 30 December 1899, the whole part counts days and the fraction is the share of the
  // day: 1900-01-01 is 2 days on, so 12:00 that day encodes as 2.5.
  sys_days d = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
  sys_days epoch = year_month_day{std::chrono::year{1899}, std::chrono::month{12}, std::chrono::day{30}};
  double days = static_cast<double>((d - epoch).count());
  // Milliseconds since midnight over 86,400,000 per day, e.g. 06:00:00.000 gives 21,600,000 and a
  // fraction of 0.25.
  double ms = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec;
  return days + ms / 86400000.0;
}

double DateTimeNow() {
  // Local wall time from the realtime clock, so the value follows the machine's time zone;
  // nanoseconds are cut to whole milliseconds, not rounded.
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(ts.tv_nsec / 1000000));
}

std::string DateTimeText(double dateTime) {
  using namespace std::chrono;
  double whole = std::floor(dateTime);
  // The fraction is rounded to whole milliseconds, and a value just under the next day can round
  // up to 86,400,000; the carry below moves it to 00:00 of the following day.
  auto msOfDay = static_cast<long long>(std::llround((dateTime - whole) * 86400000.0));
  auto dayNo = static_cast<long long>(whole);
  if (msOfDay >= 86400000) {
    msOfDay -= 86400000;
    ++dayNo;
  }
  sys_days epoch = year_month_day{std::chrono::year{1899}, std::chrono::month{12}, std::chrono::day{30}};
  year_month_day ymd{epoch + days{dayNo}};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // Weekday and day of year are filled in so that any locale format using them prints correctly.
  tm.tm_wday = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
  tm.tm_yday = static_cast<int>((sys_days{ymd} - sys_days{ymd.year() / January / 1}).count());
  long long secs = msOfDay / 1000;
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  tm.tm_isdst = -1;
  // The locale's date format, from LC_TIME; the time is appended only when it is not exactly
  // midnight, so a pure date prints as a date alone.
  std::string fmt = ::nl_langinfo(D_FMT);
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
    fmt += ' ';
    fmt += ::nl_langinfo(T_FMT);
  }
  char buf[256];
  // strftime returns 0 when the text does not fit in 256 bytes, and the result is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  return std::string(buf, n);
}

std::string DateTimeIdText(double dateTime) {
  char buf[64];
  // Up to 15 significant digits, enough to tell millisecond values of dates in this era apart;
  // 45000.5 prints as "45000.5".
  std::snprintf(buf, sizeof buf, "%.15g", dateTime);
  return buf;
}

// ---- upload stamps ---------------------------------------------------------------

std::int32_t PackDosDateTime(const std::tm& local) {
  // Only years 1980 to 2107 fit the 7 bits of the packed year (0 to 127); any other year gives -1.
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  // The date fills the high 16 bits: year minus 1980 in the top 7, then month in 4 and day in 5.
  // 1980-01-01 packs to 33.
  std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                       (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) |
                       static_cast<std::uint32_t>(local.tm_mday);
  // The time fills the low 16 bits: hour in 5, minute in 6 and seconds halved in 5, so 10:00:07
  // and 10:00:06 pack alike.
  std::uint32_t time = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                       (static_cast<std::uint32_t>(local.tm_min) << 5) |
                       static_cast<std::uint32_t>(local.tm_sec / 2);
  // From 2044 on the top bit is set and the stamp is negative, yet it can never equal -1, since
  // that would need month 15.
  return static_cast<std::int32_t>((date << 16) | time);
}

std::int32_t FileStamp(const std::string& path) {
  struct stat st{};
  // An empty path, a failed stat and a folder all give -1; links are followed.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  std::tm tm{};
  time_t t = st.st_mtime;
  if (!::localtime_r(&t, &tm)) return -1;
  return PackDosDateTime(tm);
}

TStampNow ReadStampNow(const std::string& path, const struct timespec* folderNow) {
  // File times are wall-clock times, so the slot is judged on that clock,
  // read before the file: an edit after this reading is later still.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Returned early, r still has TimeRead false, which callers read as a time that could not be
  // read.
  TStampNow r;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return r;
  r.TimeRead = true;
  std::tm tm{};
  const time_t t = st.st_mtime;
  // Should localtime fail, TimeRead is already true while Stamp keeps its initial value.
  if (!::localtime_r(&t, &tm)) return r;
  r.Stamp = PackDosDateTime(tm);
  // The slot runs over two seconds of local time. A second to spare, since
  // file systems stamp from a coarser clock than the one read here.
  const std::int64_t local = static_cast<std::int64_t>(t) + tm.tm_gmtoff;
  // tm_gmtoff shifts to local seconds so that slots start at even local seconds, as tm_sec/2 does;
  // the double modulo keeps the remainder non-negative before 1970. With t 7201 and offset 3600,
  // local 10801 rounds down to 10800, the end is 10802, and back in UTC it is 7202.
  const std::int64_t slotEnd = local - (((local % 2) + 2) % 2) + 2 - tm.tm_gmtoff;
  auto ms = [](const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  // With slotEnd 7202 the machine clock must reach 7,203,000 ms. When the folder's clock was read,
  // it must also reach 7,202,000 ms; a stamp of -1 never counts as over.
  r.SlotOver = r.Stamp != -1 && ms(now) >= slotEnd * 1000 + 1000;
  // A time from the file system's own clock needs no spare: any later write
  // there is stamped that time or later.
  if (folderNow) r.SlotOver = r.SlotOver && ms(*folderNow) >= slotEnd * 1000;
  return r;
}

// ---- variables ----------------------------------------------------------------------

TVarList::~TVarList() { Clear(); }

// Valid indexes run from 0 to Count()-1; anything else throws rather than reading past the end.
TVar* TVarList::Items(int index) const {
  if (index < 0 || index >= Count()) throw plat::EListError(Format("List index out of bounds (%d)", index));
  return Items_[static_cast<std::size_t>(index)];
}

// The list owns each new TVar and allows duplicate names. Only the stale flag is set, so many adds
// in a row cost one index rebuild, at the next lookup.
void TVarList::AddVar(const std::string& name, const std::string& value, const std::string& id) {
  auto* v = new TVar;
  v->Name_ = name;
  v->Value = value;
  v->Id = id;
  Items_.push_back(v);
  ByNameStale_ = true;
}

// An out-of-range index is ignored here, unlike Items.
void TVarList::DeleteVar(int index) {
  if (index < 0 || index >= Count()) return;
  TVar* v = Items_[static_cast<std::size_t>(index)];
  Items_.erase(Items_.begin() + index);
  plat::Free(v);
  ByNameStale_ = true;
}

// A bad index throws in Items before the index is marked stale.
void TVarList::SetName(int index, const std::string& name) {
  Items(index)->Name_ = name;
  ByNameStale_ = true;
}

namespace {

// Only a to z change, and every other byte passes unchanged.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// FNV-1a over the upper-cased bytes: names equal ignoring ASCII case hash
// alike.
std::uint64_t NameHash(const std::string& s) {
  // The 64-bit FNV offset basis and prime.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(UpperAscii(c));
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

void TVarList::IndexNames() const {
  ByName_.clear();
  ByName_.reserve(Items_.size());
  // Each pair is a name's hash and its row; sorting orders equal hashes by row, so a search meets
  // the lowest row first.
  for (std::size_t i = 0; i < Items_.size(); ++i) ByName_.emplace_back(NameHash(Items_[i]->Name), i);
  std::sort(ByName_.begin(), ByName_.end());
  ByNameStale_ = false;
}

std::string TVarList::GetValue(const std::string& name) const {
  // SYSDATE in any letter case is computed afresh on each lookup, ahead of every row, so the
  // stored fixed row "sysdate" is never returned.
  if (plat::SameText(name, "SYSDATE")) return DateTimeText(DateTimeNow());
  if (ByNameStale_) IndexNames();
  // The first row of that name wins, as a search from row 0 would find it.
  const std::uint64_t h = NameHash(name);
  // Starting at (h, 0) lands on the first pair with that hash. Different names can share a hash,
  // so each candidate is checked with SameText.
  for (auto it = std::lower_bound(ByName_.begin(), ByName_.end(), std::make_pair(h, std::size_t{0}));
       it != ByName_.end() && it->first == h; ++it) {
    const TVar* v = Items_[it->second];
    if (plat::SameText(v->Name, name)) return v->Value;
  }
  // An unknown name and a variable with an empty value both give an empty string.
  return std::string();
}

// Row 0 is a "Name"/"Value" header and row 1 is sysdate, both stamped with the current time as id.
void TVarList::AddFixedRows() {
  double now = DateTimeNow();
  AddVar("Name", "Value", DateTimeIdText(now));
  AddVar("sysdate", DateTimeText(now), DateTimeIdText(now));
}

void TVarList::Clear() {
  // Freed from the back: taking row 0 each time would move every other row.
  while (!Items_.empty()) {
    TVar* v = Items_.back();
    Items_.pop_back();
    plat::Free(v);
  }
  // An empty list matches an empty index, so nothing needs rebuilding.
  ByName_.clear();
  ByNameStale_ = false;
}

void TVarList::WriteSection(std::string& text) const {
  AppendLine(text, "[Variables]");
  // Starts at row 2: the two fixed rows are not saved, since LoadFromFile adds them afresh.
  for (std::size_t i = 2; i < Items_.size(); ++i) {
    const TVar* v = Items_[i];
    if (HasLineBreak(v->Name) || HasLineBreak(v->Id) || HasLineBreak(v->Value))
      throw plat::Exception(Format("Cannot save the project: the variable \"%s\" holds a line break", v->Name.c_str()));
    // The loader splits at the first '=' for the name and the next one for the id, so '=' is
    // refused in those two fields but allowed in the value.
    if (v->Name.find('=') != std::string::npos)
      throw plat::Exception(Format("Cannot save the project: the variable name \"%s\" holds \"=\"", v->Name.c_str()));
    if (v->Id.find('=') != std::string::npos)
      throw plat::Exception(Format("Cannot save the project: the id of variable \"%s\" holds \"=\"", v->Name.c_str()));
    // "a=1=x=y" reads back as name a, id 1 and value x=y.
    AppendLine(text, v->Name + "=" + v->Id + "=" + v->Value);
  }
}

void TVarList::LoadFromFile(const std::string& fileName) {
  plat::TStringList lines;
  // Lines without '=' and lines whose name is blank are dropped. "title=Home" has one '=', so it
  // gets the value Home and an empty id. Names are kept untrimmed.
  ReadProjectSection(fileName, "Variables", lines);
  Clear();
  AddFixedRows();
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines[i];
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    if (Trim(name).empty()) continue;
    std::string rest = line.substr(eq + 1);
    std::size_t eq2 = rest.find('=');
    if (eq2 == std::string::npos)
      AddVar(name, rest, std::string());
    else
      AddVar(name, rest.substr(eq2 + 1), rest.substr(0, eq2));
  }
}

// ---- upload stamps ---------------------------------------------------------------

TVersionList::~TVersionList() { Clear(); }

// Valid indexes run from 0 to Count()-1; anything else throws.
TVersion* TVersionList::Items(int index) const {
  if (index < 0 || index >= Count()) throw plat::EListError(Format("List index out of bounds (%d)", index));
  return Items_[static_cast<std::size_t>(index)];
}

// A linear search by exact key. A key that is not found also gives 0, the index of the first row.
int TVersionList::IndexOfKey(const std::string& key) const {
  for (std::size_t i = 0; i < Items_.size(); ++i)
    if (Items_[i]->Key == key) return static_cast<int>(i);
  return 0;
}

// The deque owns the entry, and both maps hold plain pointers to it. The folded map allows several
// entries, since keys differing only in case fold alike.
void TVersionList::Insert(TVersion* v) {
  // A new key goes first, as a missing key's index (0) says.
  Items_.push_front(v);
  ByKey_.emplace(v->Key, v);
  ByFoldedKey_.emplace(plat::FoldedFileName(v->Key), v);
}

// The entry is taken out of both maps and the deque before it is freed, so no pointer to freed
// memory stays behind.
void TVersionList::Remove(TVersion* v) {
  ByKey_.erase(v->Key);
  auto [from, to] = ByFoldedKey_.equal_range(plat::FoldedFileName(v->Key));
  for (auto it = from; it != to; ++it)
    if (it->second == v) {
      ByFoldedKey_.erase(it);
      break;
    }
  Items_.erase(std::find(Items_.begin(), Items_.end(), v));
  plat::Free(v);
}

// A legacy entry reads as no stamp, so the file counts as never sent.
std::string TVersionList::GetStamp(const std::string& key) const {
  auto it = ByKey_.find(key);
  return it != ByKey_.end() && !it->second->Legacy ? it->second->Stamp : std::string();
}

// An existing key gets the new stamp and stops being legacy; a new key is inserted at the front.
void TVersionList::SetStamp(const std::string& key, const std::string& stamp) {
  auto it = ByKey_.find(key);
  if (it != ByKey_.end()) {
    it->second->Stamp = stamp;
    it->second->Legacy = false;
    return;
  }
  auto* v = new TVersion;
  v->Key = key;
  v->Stamp = stamp;
  Insert(v);
}

// Removes every key that folds like key, and with below also every key under that folder;
// keepExact spares the exact key itself. Entries are collected first and removed afterwards, since
// removing inside the loops would invalidate the map iterators. The result says whether anything
// went.
bool TVersionList::Forget(const std::string& key, bool below, bool keepExact) {
  std::vector<TVersion*> gone;
  const std::string folded = plat::FoldedFileName(key);
  if (below) {
    // The folded keys are kept: folding them all again for every folder
    // deleted would cost a large site's run dearly.
    const std::string prefix = folded + "/";
    // The prefix ends in '/', so "f/a.png" matches folder "f" while "fx" does not.
    for (const auto& [k, v] : ByFoldedKey_) {
      if (keepExact && v->Key == key) continue;
      if (k == folded || k.compare(0, prefix.size(), prefix) == 0) gone.push_back(v);
    }
  } else {
    auto [from, to] = ByFoldedKey_.equal_range(folded);
    for (auto it = from; it != to; ++it)
      if (!keepExact || it->second->Key != key) gone.push_back(it->second);
  }
  for (TVersion* v : gone) Remove(v);
  return !gone.empty();
}

// The maps are emptied before the entries are freed, so they never hold freed pointers.
void TVersionList::Clear() {
  ByKey_.clear();
  ByFoldedKey_.clear();
  while (!Items_.empty()) {
    TVersion* v = Items_.front();
    Items_.pop_front();
    plat::Free(v);
  }
}

// Unlike variables, keys or stamps with line breaks are silently left out instead of failing the
// save.
void TVersionList::WriteSection(std::string& text) const {
  AppendLine(text, "[Versions]");
  for (const TVersion* v : Items_) {
    // A legacy entry is never read, and the file written now says its keys
    // are exact ones.
    if (v->Legacy || HasLineBreak(v->Key) || HasLineBreak(v->Stamp)) continue;
    AppendLine(text, v->Key + "=" + v->Stamp);
  }
}

void TVersionList::LoadFromFile(const std::string& fileName) {
  // Only a file written by this program says that its keys keep their case.
  plat::TStringList general;
  // The marker's name is compared ignoring case, but its value must match exactly.
  ReadProjectSection(fileName, "GENERAL", general);
  bool exactKeys = false;
  for (int i = 0; i < general.Count(); ++i) {
    const std::string& line = general[i];
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && plat::SameText(line.substr(0, eq), kExactKeysName) &&
        line.substr(eq + 1) == kExactKeysValue)
      exactKeys = true;
  }
  // Reads the whole project text and starts after the exact line "[Versions]", stopping at the
  // next section line.
  std::vector<std::string> lines = SplitLines(ReadProjectText(fileName));
  Clear();
  bool inside = false;
  for (const std::string& line : lines) {
    if (!inside) {
      inside = line == "[Versions]";
      continue;
    }
    if (IsSectionLine(line)) break;
    // Keys are paths and may hold "="; stamps never do.
    std::size_t eq = line.rfind('=');
    // Split at the last '=': "a=b.html=123" gives key "a=b.html" and stamp "123". A line without
    // '=' gives an empty key and the whole line as the stamp.
    const std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    const std::string stamp = eq == std::string::npos ? line : line.substr(eq + 1);
    // A repeated key overwrites; keys in another letter case are other keys.
    auto it = ByKey_.find(key);
    // A repeated exact key replaces the stamp, and the entry keeps the Legacy flag it got on first
    // sight.
    if (it != ByKey_.end()) {
      it->second->Stamp = stamp;
      continue;
    }
    auto* v = new TVersion;
    v->Key = key;
    v->Stamp = stamp;
    // The old program wrote every key upper-cased.
    v->Legacy = !exactKeys && key == UpperCase(key);
    // Legacy is set only in a file without the marker and for a key equal to its upper-cased form,
    // which includes keys with no letters at all.
    Insert(v);
  }
}
