// The walks' promise, held against a real server over random sequences of
// local and remote changes. After every step Upload Changed runs, and every
// few steps Delete Old answering Yes to All; after each run:
// - every local file the upload takes (not excluded, not in a hidden
//   folder, links followed) is on the server with the expected bytes
//   (pages with their variable tag filled in);
// - a run that ends with "Upload completed successfully." wrote no error
//   line, and the only error lines allowed are the named skips of local
//   links that lead nowhere and those that name an entry the server cannot
//   hold under its own name (which need not be on the server);
// - Delete Old deleted nothing that exists locally and nothing that a
//   remote link for a local entry leads to (through every link on its way,
//   as the server's disk resolves it), nor those links, and left nothing
//   else stale, hidden names included;
// - while a local folder cannot be searched (the walks then run as a user
//   without root's rights), the errors name what lies below it, nothing
//   below it is deleted, and its remote links count as leading; while a
//   remote folder cannot be read by the server (mode 0311, on servers
//   whose sessions are not root's), Delete Old deletes nothing at all.
// Besides the four servers, a pyftpdlib that takes names ignoring letter
// case: there a local path stands for the entry the server finds for it
// (in any case), and files whose paths differ in case alone share one,
// which holds the bytes of either.
// WALKS_TRACE=1 prints each step as it is taken.
// Some steps abort an upload part-way (changed-only or all files) before
// the run that is checked, and some restore an older version of a file
// with its own last-write time (as cp -p or tar do).
// Each sequence comes from a printed seed. The fixed table holds seeds that
// once failed; one more seed is drawn for each run (or taken from
// WALKS_SEED), WALKS_STEPS sets its number of steps (scripts/walks-random
// runs long sequences). Fresh seeds also draw names that a server stores
// under another name or refuses, beside the names those become, remote
// links with hidden names (.htaccess, .well-known) for local entries, and
// names with letters outside ASCII, renamed in the case of those letters too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <iostream>
#include <random>
#include <set>

#include "platform/fs/namecase.h"
#include "tests/sitepublishing/walk_fixture.h"

using namespace walktest;
using Lines = std::vector<std::string>;

namespace {

constexpr char kTitle[] = "Promised <title>";
constexpr char kExclude[] = "zvp:inc:";

std::string ExtOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
// The upload's rules, as the user reads them.
bool Excluded(const std::string& name) {
  const std::string ext = ExtOf(name);
  return !ext.empty() && std::string(kExclude).find(ext) != std::string::npos;
}
bool Parsed(const std::string& name) {
  const std::string ext = ExtOf(name);
  return !ext.empty() && std::string("html:htm").find(ext) != std::string::npos;
}
// What a page becomes on its way: its one kind of tag filled in.
std::string Substituted(std::string text) {
  const std::string tag = "<iVar title>";
  for (std::size_t at = 0; (at = text.find(tag, at)) != std::string::npos; at += std::strlen(kTitle))
    text.replace(at, tag.size(), kTitle);
  return text;
}

std::string Parent(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
std::string Leaf(const std::string& rel) { return rel.substr(rel.rfind('/') + 1); }
// The parts of a relative path between its '/'.
std::vector<std::string> PartsOf(const std::string& rel) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    parts.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
bool HiddenPath(const std::string& rel) {
  for (std::size_t start = 0; start < rel.size();) {
    if (rel[start] == '.') return true;
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

std::string Joined(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += "    " + l + "\n";
  return out;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool LExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names with what a walk, a helper or a server may stumble on: blanks,
// UTF-8, "\", leading dots, "~", a leading "-", letter case. Folder names
// hold no dot after their first character and file names always end in
// one of the extensions, so a file never takes a folder's place.
const char* const kFolderNames[] = {"a", "docs", "my dir", "\xC3\xBC" "ber", "a\\", "\\", "~", "-x",
                                    ".hid", " lead", "Img", "trail ", "~u"};
const char* const kFileBases[] = {"index", "logo", "my page", "\xC3\xA9t\xC3\xA9", "x\\y", "~", "-f",
                                  ".h", "b", "~u", " sp", "Case", "z z "};
const char* const kExtensions[] = {".htm", ".html", ".txt", ".png", ".inc", ".c", ".HTM"};
// Names some server stores under another (a blank at the end, a control
// byte: pure-ftpd turns either into "_"), each beside the name it becomes,
// so that one may land on the other.
const char* const kOddFileNames[] = {"end ", "end_", "t\tab.txt", "t_ab.txt", "nul\x7f.txt", "nul_.txt"};
const char* const kOddFolderNames[] = {"trail_", "d\tir", "d_ir"};
// Names with letters outside ASCII that have a case (German, Greek,
// Cyrillic), pairs among them, for the renames in case alone.
const char* const kWideFolderNames[] = {"\xC3\x84rger", "\xC3\xA4rger", "\xD0\x94\xD0\xBE\xD0\xBC",
                                        "\xCE\xA3\xCE\xB5\xCE\xBB\xCE\xAF\xCE\xB4\xCE\xB1"};
const char* const kWideFileBases[] = {"\xC3\x9C" "ber", "\xC3\x84", "\xC3\xA4", "\xC3\x96l",
                                      "\xCF\x83\xCE\xB5\xCE\xBB\xCE\xAF\xCE\xB4\xCE\xB1", "\xD0\xB4\xD0\xBE\xD0\xBC"};

// The name with its first letter outside ASCII that has a case turned into
// the other case; "" when it has none.
std::string WithWideLetterTurned(const std::string& name) {
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(name.data(), i, length, c);
    if (c < 0x80) continue;  // ASCII, or not UTF-8
    const UChar32 other = u_isULowercase(c) ? u_toupper(c) : u_tolower(c);
    if (other == c) continue;
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool bad = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, other, bad);
    if (bad) continue;
    return name.substr(0, static_cast<std::size_t>(start)) + std::string(buf, static_cast<std::size_t>(n)) +
           name.substr(static_cast<std::size_t>(i));
  }
  return "";
}

// Whether a name holds a control byte, which no listing shows.
bool HoldsControlByte(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// What a sequence draws beyond the plain steps. Fresh seeds draw all of it;
// a fixed seed draws what it was found with, so that it runs the same steps.
constexpr unsigned kDrawOddNames = 1;     // names a server stores under another
constexpr unsigned kDrawHiddenLinks = 2;  // remote links with hidden names
constexpr unsigned kDrawWideNames = 4;    // letters outside ASCII
constexpr unsigned kDrawAll = kDrawOddNames | kDrawHiddenLinks | kDrawWideNames;

class WalkPromise : public WalkServerTest {
 protected:
  void SetUp() override {
    WalkServerTest::SetUp();
    if (IsSkipped()) return;
    caseBlind_ = GetParam() == "pyftpdlib-nocase";
    form_->Texts[pfExclude] = kExclude;
    outside_ = std::make_unique<testsupport::TempFolder>("sitetools-promise-outside");
    ::chmod(outside_->Top().c_str(), 0755);
    Write(outside_->Top() + "/o/f.txt", "outside file");
    Write(outside_->Top() + "/o/p.htm", "outside <iVar title> page");
  }

  // One whole sequence; false when a check failed (the failure is reported).
  // draws: what is drawn beyond the plain steps (kDraw...).
  bool RunSequence(std::uint64_t seed, int steps, unsigned draws) {
    odd_ = (draws & kDrawOddNames) != 0;
    hidden_ = (draws & kDrawHiddenLinks) != 0;
    wide_ = (draws & kDrawWideNames) != 0;
    std::cout << "[ seed     ] " << GetParam() << " seed " << seed << ", " << steps << " steps"
              << (odd_ ? ", odd names" : "") << (hidden_ ? ", hidden links" : "")
              << (wide_ ? ", names outside ASCII" : "") << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " on " + GetParam());
    for (const auto& e : fs::directory_iterator(Local())) fs::remove_all(e.path());
    ClearRemote();
    VersionList->Clear();
    VarList->Clear();
    VarList->AddFixedRows();
    VarList->AddVar("title", kTitle, "1");
    rng_.seed(seed);
    history_.clear();
    faulty_.clear();
    tally_.clear();
    targets_ = 0;
    versions_.clear();
    struct Unlock {
      WalkPromise& t;
      ~Unlock() { t.UnlockAll(); }
    } unlock{*this};
    for (int step = 1; step <= steps; ++step) {
      const std::string what = Step(step);
      history_.push_back(std::to_string(step) + ": " + what);
      // Root searches every folder: a locked local one is seen so only by
      // another user.
      lockedLocal_ = LockedLocal();
      auto walk = [&](auto run) {
        if (lockedLocal_.empty())
          run();
        else
          AsUnprivileged(run);
      };
      for (const char* kind : {"remote chain", "lock local", "lock remote", "remote link", "hidden link",
                               "rename in case", "rename in case outside ASCII"})
        if (what.starts_with(kind)) ++tally_[kind];
      if (Pick(6) == 0) walk([&] { AbortedUpload(step); });
      if (std::getenv("WALKS_TRACE")) std::cout << history_.back() << std::endl;
      walk([&] { Project->Upload(true); });
      if (!CheckUpload()) return Report();
      if (step % 4 == 0) {
        const std::map<std::string, bool> before = RemoteEntries();
        const std::set<std::string> reached = ReachedFromLocal();
        const std::set<std::string> kept = KeptByLinks(reached);
        deleteLog_->DefaultAnswer = walkfakes::AnswerYesToAll;
        walk([&] { Project->DeleteOld(); });
        history_.push_back(std::to_string(step) + ": Delete Old");
        ++tally_["Delete Old"];
        if (!lockedLocal_.empty()) ++tally_["Delete Old, local lock"];
        if (!LockedRemote().empty() && !ServerReadsEverything()) ++tally_["Delete Old, remote lock"];
        if (!CheckDelete(before, kept, reached) || !CheckFilesOnServer()) return Report();
      }
    }
    std::string counts;
    for (const auto& [kind, n] : tally_) counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    std::cout << "[ steps    ] " << counts << std::endl;
    return true;
  }

 private:
  std::map<std::string, int> tally_;
  std::mt19937_64 rng_;
  // The server takes names ignoring letter case.
  bool caseBlind_ = false;
  bool odd_ = false;     // names a server stores under another
  bool hidden_ = false;  // links with hidden names
  bool wide_ = false;    // letters outside ASCII, and their case turned
  Lines history_;
  std::string faulty_;  // the file a check found wrong
  int targets_ = 0;
  // Every version written of each file: its bytes and last-write time.
  struct TVersionWritten {
    std::string Text;
    timespec Mtime;
  };
  std::map<std::string, std::vector<TVersionWritten>> versions_;
  std::string lastWritten_;

  // A rename takes the versions of what it moves along: the stamps of the
  // old path's versions may be the ones that hold a restore back.
  void MoveVersions(const std::string& from, const std::string& to) {
    std::map<std::string, std::vector<TVersionWritten>> moved;
    for (const auto& [rel, list] : versions_) {
      if (rel == from) moved[to] = list;
      else if (rel.starts_with(from + "/")) moved[to + rel.substr(from.size())] = list;
    }
    for (auto& [rel, list] : moved) {
      std::vector<TVersionWritten>& into = versions_[rel];
      into.insert(into.begin(), list.begin(), list.end());
    }
  }

  // An upload aborted at a random point of its transfers; the server may
  // be left with a copy cut short, which the next run must mend.
  void AbortedUpload(int step) {
    const bool all = Pick(2) == 0;
    int countdown = static_cast<int>(Pick(8));
    bool pressed = false;
    std::string at;
    uploadLog_.OnProgress = [&](std::int64_t done, std::int64_t size) {
      if (pressed || (done >= size && countdown > 0 && countdown--)) return;
      pressed = true;
      at = " at " + std::to_string(done) + " of " + std::to_string(size) + " bytes";
      uploadLog_.PressAbort(*ftp_);
    };
    Project->Upload(!all);
    uploadLog_.OnProgress = nullptr;
    history_.push_back(std::to_string(step) + ": Upload " + (all ? "All" : "Changed") +
                       (pressed ? " aborted" + at : " (ended before its abort)"));
  }
  std::unique_ptr<testsupport::TempFolder> outside_;
  // The local folders no one but root may search, as absolute paths, for
  // the step under way.
  Lines lockedLocal_;

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T, std::size_t N>
  const T& PickOf(const T (&a)[N]) {
    return a[Pick(N)];
  }
  template <class T>
  const T& PickOf(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  bool Report() {
    std::string last, named;
    for (std::size_t i = history_.size() > 40 ? history_.size() - 40 : 0; i < history_.size(); ++i)
      last += "  " + history_[i] + "\n";
    // A fault may lie far back: every step that named the file at fault.
    if (!faulty_.empty())
      for (const std::string& h : history_)
        if (h.find(Leaf(faulty_)) != std::string::npos) named += "  " + h + "\n";
    ADD_FAILURE() << "the last steps:\n" << last << (named.empty() ? "" : "the steps naming " + faulty_ + ":\n")
                  << named;
    return false;
  }

  // The site's real folders and regular files (links and what lies behind
  // them left out), as relative paths; "" is the site itself.
  void Scan(Lines& folders, Lines& files) const {
    folders = {""};
    files.clear();
    for (std::size_t i = 0; i < folders.size(); ++i) {
      for (const std::string& n : testsupport::FolderEntries(Local(folders[i]))) {
        const std::string rel = Join(folders[i], n);
        if (IsLink(Local(rel))) continue;
        if (fs::is_directory(Local(rel)))
          folders.push_back(rel);
        else
          files.push_back(rel);
      }
    }
  }
  std::string NewFileName() {
    if (odd_ && Pick(6) == 0) return PickOf(kOddFileNames);
    for (;;) {
      const char* base = wide_ && Pick(4) == 0 ? PickOf(kWideFileBases) : PickOf(kFileBases);
      std::string name = std::string(base) + (Pick(3) == 0 ? std::to_string(Pick(5)) : "") + PickOf(kExtensions);
      if (odd_ || ServerHolds(name)) return name;
    }
  }
  std::string NewFolderName() {
    if (odd_ && Pick(6) == 0) return PickOf(kOddFolderNames);
    for (;;) {
      std::string name = wide_ && Pick(4) == 0 ? PickOf(kWideFolderNames) : PickOf(kFolderNames);
      if (odd_ || ServerHolds(name)) return name;
    }
  }
  // Whether the server holds the name as it is: the walks keep a name with
  // a control byte local, pure-ftpd refuses one holding "\" and stores one
  // ending in a blank under another name. Other names are drawn only with
  // odd_, so that the fixed seeds run as they were found.
  bool ServerHolds(const std::string& name) const {
    if (HoldsControlByte(name)) return false;
    if (GetParam() != "pureftpd") return true;
    return name.find('\\') == std::string::npos && name.back() != ' ';
  }
  bool HeldPath(const std::string& rel) const {
    for (std::size_t start = 0; start <= rel.size();) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      if (!ServerHolds(rel.substr(start, end - start))) return false;
      start = end + 1;
    }
    return true;
  }
  // The names of the local tree that the server does not hold.
  std::set<std::string> UnheldNames() const {
    std::set<std::string> out;
    Lines dirs = {""};
    for (std::size_t i = 0; i < dirs.size(); ++i)
      for (const std::string& n : testsupport::FolderEntries(Local(dirs[i]))) {
        if (!ServerHolds(n)) out.insert(n);
        if (!IsLink(Local(Join(dirs[i], n))) && fs::is_directory(Local(Join(dirs[i], n))))
          dirs.push_back(Join(dirs[i], n));
      }
    return out;
  }
  std::string Content(int step, const std::string& name) {
    std::string text = "step " + std::to_string(step) + " " + std::to_string(rng_()) + "\r\n\n";
    if (Parsed(name)) return "<p>" + text + "<iVar title></p>";
    if (Pick(2)) text += std::string("\0\r\xff", 3);
    return text;
  }
  // Writes now, as an editor would: the time the walk compares is the
  // real one.
  void WriteNow(const std::string& rel, const std::string& text) {
    testsupport::WriteFile(Local(rel), text);
    struct stat st {};
    if (::stat(Local(rel).c_str(), &st) == 0) versions_[rel].push_back({text, st.st_mtim});
    lastWritten_ = rel;
  }

  std::string Step(int step) {
    Lines folders, files;
    Scan(folders, files);
    for (;;) {
      // Fresh seeds also draw links with hidden names; the fixed ones run
      // as they were found.
      switch (Pick(hidden_ ? 24 : 22)) {
        case 0:
        case 1:
        case 2: {  // a new file
          const std::string rel = Join(PickOf(folders), NewFileName());
          if (LExists(Local(rel))) continue;
          WriteNow(rel, Content(step, rel));
          return "add " + rel;
        }
        case 3:
        case 4: {  // an edit, sometimes two within the same second
          if (files.empty()) continue;
          const std::string rel = PickOf(files);
          WriteNow(rel, Content(step, rel));
          if (Pick(2) == 0) {
            WriteNow(rel, Content(step, rel) + "again");
            return "edit twice " + rel;
          }
          return "edit " + rel;
        }
        case 5: {
          if (files.empty()) continue;
          const std::string rel = PickOf(files);
          fs::remove(Local(rel));
          return "delete " + rel;
        }
        case 6: {  // rename, keeping the last-write time
          if (files.empty()) continue;
          const std::string rel = PickOf(files);
          const std::string to = Join(Pick(2) ? Parent(rel) : PickOf(folders), NewFileName());
          if (LExists(Local(to))) continue;
          fs::rename(Local(rel), Local(to));
          MoveVersions(rel, to);
          return "rename " + rel + " to " + to;
        }
        case 7: {  // rename in letter case alone, a file or a folder
          Lines entries = files;
          entries.insert(entries.end(), folders.begin() + 1, folders.end());
          // Fresh seeds also turn a letter outside ASCII, in a name that
          // has one (the fixed seeds run as they were found).
          const bool wide = wide_ && Pick(3) == 0;
          if (wide)
            std::erase_if(entries, [](const std::string& e) { return WithWideLetterTurned(Leaf(e)).empty(); });
          if (entries.empty()) continue;
          const std::string rel = PickOf(entries);
          std::string leaf = Leaf(rel);
          if (wide) {
            leaf = WithWideLetterTurned(leaf);
          } else {
            const auto letter = std::find_if(leaf.begin(), leaf.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
            if (letter == leaf.end()) continue;
            *letter = static_cast<char>(*letter ^ 0x20);
          }
          const std::string to = Join(Parent(rel), leaf);
          if (LExists(Local(to))) continue;
          fs::rename(Local(rel), Local(to));
          MoveVersions(rel, to);
          return std::string(wide ? "rename in case outside ASCII " : "rename in case ") + rel + " to " + to;
        }
        case 8: {
          const std::string rel = Join(PickOf(folders), NewFolderName());
          if (LExists(Local(rel))) continue;
          fs::create_directory(Local(rel));
          return "make folder " + rel;
        }
        case 9: {
          if (folders.size() < 2 || Pick(2)) continue;
          const std::string rel = folders[1 + Pick(folders.size() - 1)];
          fs::remove_all(Local(rel));
          return "remove folder " + rel;
        }
        case 10: {  // a link to a file of the site, or to a folder outside it
          const std::string dir = PickOf(folders);
          if (Pick(3) == 0) {
            const std::string rel = Join(dir, NewFolderName());
            if (LExists(Local(rel))) continue;
            fs::create_directory_symlink(outside_->Top() + "/o", Local(rel));
            return "link folder " + rel;
          }
          if (files.empty()) continue;
          const std::string rel = Join(dir, NewFileName());
          if (LExists(Local(rel))) continue;
          fs::create_symlink(Local(PickOf(files)), Local(rel));
          return "link file " + rel + " -> " + fs::read_symlink(Local(rel)).string();
        }
        case 11:
        case 12: {  // a stale file on the server
          Lines remote = RemoteFolders();
          const std::string rel = Join(PickOf(remote), "stale" + std::to_string(Pick(4)) + PickOf(kExtensions));
          if (LExists(Disk(rel)) || LExists(Local(rel))) continue;
          Write(Disk(rel), "stale");
          RemoteTree({});
          return "remote stale " + rel;
        }
        case 14: {  // an older version back, with its own date
          if (files.empty()) continue;
          // Often the file written last: its new version may not have its
          // stamp yet while the older one's is still recorded.
          const std::string rel =
              Pick(2) && std::find(files.begin(), files.end(), lastWritten_) != files.end() ? lastWritten_ : PickOf(files);
          auto it = versions_.find(rel);
          if (it == versions_.end() || it->second.size() < 2 || IsLink(Local(rel))) continue;
          // One whose 2-second stamp slot no other version shares: within a
          // slot the stamps cannot tell versions apart. Mostly the latest such
          // one, whose stamp may still be the recorded one.
          auto slot = [](const timespec& t) {
            std::tm tm{};
            const time_t sec = t.tv_sec;
            ::localtime_r(&sec, &tm);
            return PackDosDateTime(tm);
          };
          const std::vector<TVersionWritten>& all = it->second;
          std::vector<std::size_t> restorable;
          for (std::size_t k = 0; k + 1 < all.size(); ++k) {
            bool own = true;
            for (const TVersionWritten& other : all)
              own = own && (other.Text == all[k].Text || slot(other.Mtime) != slot(all[k].Mtime));
            if (own) restorable.push_back(k);
          }
          if (restorable.empty()) continue;
          const std::size_t k = Pick(3) ? restorable.back() : PickOf(restorable);
          const std::size_t n = all.size();
          const TVersionWritten v = all[k];
          testsupport::WriteFile(Local(rel), v.Text);
          const timespec times[2] = {{0, UTIME_OMIT}, v.Mtime};
          if (::utimensat(AT_FDCWD, Local(rel).c_str(), times, 0) != 0) continue;
          it->second.push_back(v);
          return "restore " + rel + " to its version " + std::to_string(k + 1) + " of " + std::to_string(n);
        }
        case 15: {  // a file large enough to be aborted on its way
          if (Pick(3)) continue;
          const std::string rel = Join(PickOf(folders), "big" + std::to_string(Pick(3)) + ".bin");
          if (LExists(Local(rel))) continue;
          std::string text = Content(step, rel);
          // More than the sockets take at once, so that an abort can cut it.
          text += std::string((4 << 20) + Pick(2 << 20), static_cast<char>('a' + Pick(26)));
          WriteNow(rel, text);
          return "add big " + rel;
        }
        case 13: {  // what stood for a local entry moves, a link in its place
          Lines entries;
          for (const std::string& rel : files)
            if (!Excluded(Leaf(rel))) entries.push_back(rel);
          entries.insert(entries.end(), folders.begin() + 1, folders.end());
          if (entries.empty()) continue;
          const std::string rel = PickOf(entries);
          if (HiddenPath(rel) || !RealRemotePath(rel) || IsLink(Disk(rel)) || !LExists(Disk(rel))) continue;
          // A server that refuses to write through a link to a file makes
          // the upload fail there, as it says.
          if (!server_->WritesThroughFileLinks() && !fs::is_directory(Disk(rel))) continue;
          // Links inside would lead elsewhere once moved.
          bool holdsLinks = false;
          if (fs::is_directory(Disk(rel)))
            for (const auto& e : fs::recursive_directory_iterator(Disk(rel))) holdsLinks = holdsLinks || e.is_symlink();
          if (holdsLinks) continue;
          const std::string target = "t_real" + std::to_string(targets_++);
          fs::rename(Disk(rel), Disk(target));
          std::string up;
          for (char c : rel)
            if (c == '/') up += "../";
          RemoteLink(rel, up + target);
          return "remote link " + rel + " -> " + up + target;
        }
        case 16: {  // a link's target moves behind another link: a chain
          Lines chains;
          for (const auto& [rel, folder] : RemoteEntries()) {
            if (!IsLink(Disk(rel)) || !RealRemotePath(rel)) continue;
            const std::string target = fs::read_symlink(Disk(rel)).string();
            const std::string leaf = Leaf(target);
            if (leaf.starts_with("t_real") && target == Ups(rel) + leaf && LExists(Disk(leaf)) && !IsLink(Disk(leaf)))
              chains.push_back(rel);
          }
          if (chains.empty()) continue;
          const std::string rel = PickOf(chains);
          const std::string leaf = Leaf(fs::read_symlink(Disk(rel)).string());
          const std::string n = std::to_string(targets_++);
          // The hop may be hidden (vsftpd lists no dot files).
          const std::string store = "t_rel" + n, hop = (Pick(3) == 0 ? ".t_cur" : "t_cur") + n;
          fs::create_directory(Disk(store));
          if (!server_->GiveToServer(Disk(store))) ADD_FAILURE() << store;
          fs::rename(Disk(leaf), Disk(store + "/" + leaf));
          RemoteLink(hop, store);
          const std::string via = Pick(2) ? hop + "/" + leaf : hop + "/../" + store + "/" + leaf;
          fs::remove(Disk(rel));
          RemoteLink(rel, Ups(rel) + via);
          return "remote chain " + rel + " -> " + Ups(rel) + via + ", " + hop + " -> " + store;
        }
        case 17: {  // a local folder no one but root may search
          if (folders.size() < 2) continue;
          const std::string rel = folders[1 + Pick(folders.size() - 1)];
          if (!LockedLocal().empty()) continue;
          ::chmod(Local(rel).c_str(), Pick(2) ? 0644 : 0);
          return "lock local " + rel;
        }
        case 18: {  // a remote folder its server may enter but not read
          // (Root reads it all the same.)
          if (ServerReadsEverything()) continue;
          Lines remote = RemoteFolders();
          if (remote.size() < 2) continue;
          const std::string rel = remote[1 + Pick(remote.size() - 1)];
          if (!LockedRemote().empty()) continue;
          ::chmod(Disk(rel).c_str(), 0311);
          return "lock remote " + rel;
        }
        case 19:
        case 20:
        case 21: {
          const Lines local = LockedLocal(), remote = LockedRemote();
          if (local.empty() && remote.empty()) continue;
          if (!local.empty() && (remote.empty() || Pick(2))) {
            const std::string path = PickOf(local);
            ::chmod(path.c_str(), 0755);
            return "unlock local " + path.substr(Local().size() + 1);
          }
          const std::string rel = PickOf(remote);
          ::chmod(Disk(rel).c_str(), 0755);
          return "unlock remote " + rel;
        }
        case 22:
        case 23: {  // a local hidden entry that a remote link of its name stands for, as sites have them
          const std::string dir = PickOf(folders);
          if (HiddenPath(dir) || (!dir.empty() && (IsLink(Disk(dir)) || !fs::is_directory(Disk(dir)) ||
                                                   !RealRemotePath(dir))))
            continue;
          const std::string target = "t_real" + std::to_string(targets_++);
          if (Pick(2) == 0) {
            // ".htaccess -> conf/site.htaccess": the upload writes through
            // it (pure-ftpd refuses that, and says so).
            if (!server_->WritesThroughFileLinks()) continue;
            const std::string rel = Join(dir, Pick(2) ? ".htaccess" : ".user.ini");
            if (LExists(Local(rel)) || LExists(Disk(rel))) continue;
            RemoteTree({target + "/site.htaccess"});
            RemoteLink(rel, Ups(rel) + target + "/site.htaccess");
            WriteNow(rel, Content(step, rel));
            return "hidden link " + rel + " -> " + Ups(rel) + target + "/site.htaccess";
          }
          // ".well-known -> shared/wk": a hidden folder, made but never
          // entered by the upload.
          const std::string rel = Join(dir, ".well-known");
          if (LExists(Local(rel)) || LExists(Disk(rel))) continue;
          RemoteTree({target + "/wk/security.txt"});
          RemoteLink(rel, Ups(rel) + target + "/wk");
          fs::create_directory(Local(rel));
          WriteNow(Join(rel, "security.txt"), Content(step, rel));
          return "hidden link folder " + rel + " -> " + Ups(rel) + target + "/wk";
        }
      }
    }
  }

  // "../" for each folder above the remote path.
  static std::string Ups(const std::string& rel) {
    std::string up;
    for (char c : rel)
      if (c == '/') up += "../";
    return up;
  }

  // Every real local folder that lacks the search bit, as absolute paths
  // (root walks into it all the same).
  Lines LockedLocal() const {
    Lines out, dirs = {""};
    for (std::size_t i = 0; i < dirs.size(); ++i)
      for (const std::string& n : testsupport::FolderEntries(Local(dirs[i]))) {
        const std::string rel = Join(dirs[i], n);
        struct stat st {};
        if (::lstat(Local(rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if ((st.st_mode & 0111) == 0) out.push_back(Local(rel));
        dirs.push_back(rel);
      }
    return out;
  }
  // Every real remote folder that its owner may not read.
  Lines LockedRemote() const {
    Lines out;
    for (const auto& [rel, folder] : RemoteEntries()) {
      struct stat st {};
      if (folder && ::lstat(Disk(rel).c_str(), &st) == 0 && (st.st_mode & 0444) == 0) out.push_back(rel);
    }
    return out;
  }
  void UnlockAll() const {
    for (const std::string& path : LockedLocal()) ::chmod(path.c_str(), 0755);
    for (const std::string& rel : LockedRemote()) ::chmod(Disk(rel).c_str(), 0755);
  }
  // Whether the server's sessions are root's, who reads a locked folder.
  bool ServerReadsEverything() const { return server_->ReadsAsRoot(); }

  // Whether the walks cannot look at the local path: a locked folder lies
  // above where it leads.
  bool LocalUncheckable(const std::string& path) const {
    if (lockedLocal_.empty()) return false;
    std::error_code ec;
    // A link that leads nowhere is followed by hand: the system cannot say
    // that it leads nowhere when a locked folder lies on its way.
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
      const std::string resolved = fs::weakly_canonical(at, ec).string();
      for (const std::string& locked : lockedLocal_) {
        const std::string real = fs::weakly_canonical(locked, ec).string();
        if (resolved.starts_with(real + "/") || at.string().starts_with(locked + "/")) return true;
      }
      if (!IsLink(at.string())) break;
      const fs::path target = fs::read_symlink(at, ec);
      at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return false;
  }

  // Whether every folder above the remote path is a real one.
  bool RealRemotePath(const std::string& rel) const {
    for (std::string p = Parent(rel); !p.empty(); p = Parent(p))
      if (IsLink(Disk(p)) || !fs::is_directory(Disk(p))) return false;
    return true;
  }
  Lines RemoteFolders() const {
    Lines out = {""};
    for (std::size_t i = 0; i < out.size(); ++i)
      for (const std::string& n : testsupport::FolderEntries(Disk(out[i]))) {
        const std::string rel = Join(out[i], n);
        if (!IsLink(Disk(rel)) && fs::is_directory(Disk(rel)) && !n.starts_with(".")) out.push_back(rel);
      }
    return out;
  }

  // Every remote entry (links not followed), with whether it is a folder.
  std::map<std::string, bool> RemoteEntries() const {
    std::map<std::string, bool> out;
    for (const auto& e : fs::recursive_directory_iterator(Disk())) {
      const std::string rel = e.path().lexically_relative(Disk()).string();
      out[rel] = !e.is_symlink() && e.is_directory();
    }
    return out;
  }
  // Follows a remote path on the server's disk as its file system does,
  // noting the links passed and the folders a ".." went back from. The end
  // is relative to the remote folder ("" for it; outside it: not kept).
  std::string Resolve(const std::string& rel, std::set<std::string>& via) const {
    Lines done;
    for (std::string p = Parent(rel); !p.empty(); p = Parent(p)) done.insert(done.begin(), Leaf(p));
    std::deque<std::string> todo = {Leaf(rel)};
    int hops = 0;
    auto joined = [&done] {
      std::string out;
      for (const std::string& d : done) out = Join(out, d);
      return out;
    };
    bool outside = false;
    while (!todo.empty()) {
      const std::string part = todo.front();
      todo.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (done.empty()) {
          outside = true;
          break;
        }
        via.insert(joined());
        done.pop_back();
        continue;
      }
      const std::string at = Join(joined(), part);
      if (IsLink(Disk(at)) && ++hops <= 40) {
        via.insert(at);
        const std::string target = fs::read_symlink(Disk(at)).string();
        if (target.starts_with("/")) {
          outside = true;
          break;
        }
        std::size_t start = 0;
        Lines parts;
        for (std::size_t slash; (slash = target.find('/', start)) != std::string::npos; start = slash + 1)
          parts.push_back(target.substr(start, slash - start));
        parts.push_back(target.substr(start));
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
      done.push_back(part);
    }
    return outside ? std::string("..") : joined();
  }

  // What the remote links that lead point at, with everything below it and
  // the links and folders on the way, as remote paths. A link leads when it
  // stands for a local entry (or one the walks cannot check), or lies where
  // another one that leads ends.
  std::set<std::string> KeptByLinks(const std::set<std::string>& reached) const {
    std::set<std::string> kept, ends, leading;
    const std::map<std::string, bool> entries = RemoteEntries();
    auto atOrBelowEnd = [&ends](const std::string& rel) {
      for (const std::string& e : ends)
        if (e.empty() || rel == e || rel.starts_with(e + "/")) return true;
      return false;
    };
    for (bool more = true; more;) {
      more = false;
      for (const auto& [rel, folder] : entries) {
        if (!IsLink(Disk(rel)) || leading.count(rel)) continue;
        if (!LExists(Local(rel)) && !reached.count(rel) && !LocalUncheckable(Local(rel)) && !atOrBelowEnd(rel))
          continue;
        leading.insert(rel);
        more = true;
        std::set<std::string> via;
        const std::string end = Resolve(rel, via);
        kept.insert(via.begin(), via.end());
        if (end == ".." || end.starts_with("../")) continue;
        ends.insert(end);
      }
    }
    for (const auto& [rel, folder] : entries)
      if (atOrBelowEnd(rel)) kept.insert(rel);
    kept.erase("");
    return kept;
  }

  // Every file the upload takes, as the user reads its rules: hidden
  // folders are made but not entered, links are followed, a link that
  // leads nowhere is skipped.
  bool CheckFilesOnServer() {
    // Each file's bytes by the server path it lands on; on a server that
    // ignores letter case, files whose paths differ in case alone land on
    // one, which holds the bytes of either.
    std::map<std::string, std::set<std::string>> wanted;
    std::vector<std::pair<std::string, std::string>> files;  // local, on the server
    Lines dirs = {""};
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      for (const std::string& n : testsupport::FolderEntries(Local(dirs[i]))) {
        const std::string rel = Join(dirs[i], n);
        struct stat st {};
        if (::stat(Local(rel).c_str(), &st) != 0 || !HeldPath(rel) || LocalUncheckable(Local(rel))) continue;
        if (S_ISDIR(st.st_mode)) {
          if (!n.starts_with(".")) dirs.push_back(rel);
          continue;
        }
        if (!S_ISREG(st.st_mode) || Excluded(n)) continue;
        const std::string local = testsupport::ReadFile(Local(rel));
        const std::string on = OnServer(rel);
        wanted[on].insert(Parsed(n) ? Substituted(local) : local);
        files.emplace_back(rel, on);
      }
    }
    for (const auto& [rel, on] : files) {
      if (!LExists(Disk(on))) {
        faulty_ = rel;
        ADD_FAILURE() << rel << " is not on the server\n" << Joined(uploadLog_.Text());
        return false;
      }
      if (!wanted[on].count(testsupport::ReadFile(Disk(on)))) {
        faulty_ = rel;
        ADD_FAILURE() << rel << " has other bytes on the server than expected";
        return false;
      }
    }
    return true;
  }

  // The path on the server's disk that a path the walks name leads to: on
  // a server that ignores letter case each part is an existing entry of
  // that name in any case (the first in sorted order), as it finds them.
  std::string OnServer(const std::string& rel) const {
    if (!caseBlind_) return rel;
    std::string out;
    for (const std::string& part : PartsOf(rel)) {
      std::string take = part;
      if (!LExists(Disk(Join(out, part))) && fs::is_directory(Disk(out))) {
        for (const std::string& n : testsupport::FolderEntries(Disk(out)))  // sorted
          if (plat::SameFileName(n, part)) {
            take = n;
            break;
          }
      }
      out = Join(out, take);
    }
    return out;
  }

  // Where on the server every local entry (links to folders followed) lands
  // on a server that ignores letter case, other than under its own name:
  // what Delete Old must keep there.
  std::set<std::string> ReachedFromLocal() const {
    std::set<std::string> out;
    if (!caseBlind_) return out;
    std::vector<std::pair<std::string, int>> dirs = {{"", 0}};
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      const auto [dir, depth] = dirs[i];
      for (const std::string& n : testsupport::FolderEntries(Local(dir))) {
        const std::string rel = Join(dir, n);
        out.insert(OnServer(rel));
        if (depth < 20 && fs::is_directory(Local(rel))) dirs.emplace_back(rel, depth + 1);
      }
    }
    return out;
  }

  // Whether a local entry's path differs from the remote one in letter case
  // alone (at some level, a folder's local twin included), at a level
  // where the server does not list the local name, or lies where the walks
  // cannot look: a server that takes names ignoring case may take one for
  // the other, so Delete Old keeps it.
  bool CaseTwinOfALocalEntry(const std::string& rel) const {
    std::vector<std::pair<std::string, bool>> ways = {{"", false}};  // local path, differs
    std::string remote;
    for (const std::string& part : PartsOf(rel)) {
      std::vector<std::pair<std::string, bool>> next;
      for (const auto& [local, differs] : ways) {
        if (LocalUncheckable(Local(Join(local, part)))) return true;
        if (LExists(Local(Join(local, part)))) next.emplace_back(Join(local, part), differs);
        for (const std::string& n : testsupport::FolderEntries(Local(local)))
          if (n != part && plat::SameFileName(n, part) && !LExists(Disk(Join(remote, n))))
            next.emplace_back(Join(local, n), true);
      }
      if (next.empty()) return false;
      ways = std::move(next);
      remote = Join(remote, part);
    }
    return std::any_of(ways.begin(), ways.end(), [](const auto& way) { return way.second; });
  }

  bool CheckUpload() {
    const Lines text = uploadLog_.TextsOf(lkError);
    const std::set<std::string> unheld = UnheldNames();
    for (const std::string& e : text) {
      bool allowed = e == "Upload completed with errors." ||
                     (e.starts_with("Skipped ") && e.ends_with(": it links to nothing")) || NamesLocked(e);
      for (const std::string& n : unheld) allowed = allowed || e.find(n) != std::string::npos;
      if (!allowed) {
        ADD_FAILURE() << "upload error line: " << e << "\n" << Joined(uploadLog_.Text());
        return false;
      }
    }
    const Lines notices = uploadLog_.TextsOf(lkNotice);
    const bool success = !notices.empty() && notices.back() == "Upload completed successfully.";
    if (success != text.empty()) {
      ADD_FAILURE() << "the closing line does not match the errors\n" << Joined(uploadLog_.Text());
      return false;
    }
    return CheckFilesOnServer();
  }

  // Whether an error line names a local path below a locked folder, or one
  // that leads there (a link to a file in it).
  bool NamesLocked(const std::string& line) const {
    if (lockedLocal_.empty()) return false;
    for (const char* lead : {"Skipped ", "Cannot check local path ", "Cannot open folder ", "Skipped folder "}) {
      if (!line.starts_with(lead)) continue;
      std::string path = line.substr(std::strlen(lead));
      const std::size_t colon = path.find(": ");
      if (colon != std::string::npos && line.starts_with("Skipped")) path.resize(colon);
      if (LocalUncheckable(path)) return true;
      for (const std::string& locked : lockedLocal_)
        if (path == locked) return true;
    }
    return false;
  }

  // reached: where local entries land on a server that ignores letter case.
  bool CheckDelete(const std::map<std::string, bool>& before, const std::set<std::string>& kept,
                   const std::set<std::string>& reached) {
    const std::map<std::string, bool> after = RemoteEntries();
    // While the server cannot read a folder, a link in it may lead
    // anywhere: nothing goes.
    const bool remoteLocked = !ServerReadsEverything() && !LockedRemote().empty();
    if (remoteLocked) {
      for (const std::string& e : deleteLog_->TextsOf(lkError)) {
        const bool allowed = e.starts_with("Cannot list folder ") ||
                             e == "Nothing deleted: a link in what could not be read may lead to any remote entry" ||
                             e == "Deleting old files completed with errors.";
        if (!allowed) {
          ADD_FAILURE() << "delete error line: " << e << "\n" << Joined(deleteLog_->Text());
          return false;
        }
      }
      if (after != before) {
        ADD_FAILURE() << "something was deleted while a remote folder could not be read\n"
                      << Joined(deleteLog_->Text());
        return false;
      }
      return true;
    }
    for (const std::string& e : deleteLog_->TextsOf(lkError)) {
      if (NamesLocked(e)) continue;
      if (e != "Deleting old files completed with errors.") {
        ADD_FAILURE() << "delete error line: " << e << "\n" << Joined(deleteLog_->Text());
        return false;
      }
    }
    for (const auto& [rel, folder] : before) {
      if (after.count(rel)) continue;
      if (LExists(Local(rel)) || reached.count(rel)) {
        ADD_FAILURE() << rel << " exists locally and was deleted remotely";
        return false;
      }
      if (LocalUncheckable(Local(rel))) {
        ADD_FAILURE() << rel << " could not be checked locally and was deleted remotely";
        return false;
      }
      if (kept.count(rel)) {
        ADD_FAILURE() << rel << " is what a link for a local entry points at and was deleted";
        return false;
      }
    }
    // Nothing stale is left, hidden names included (every server here
    // shows them when asked), but what the links keep.
    for (const auto& [rel, folder] : after) {
      if (LExists(Local(rel)) || kept.count(rel) || LocalUncheckable(Local(rel))) continue;
      bool holdsKept = false;
      for (const std::string& k : kept) holdsKept = holdsKept || k.starts_with(rel + "/");
      if (holdsKept) continue;
      if (CaseTwinOfALocalEntry(rel)) continue;
      ADD_FAILURE() << rel << " is stale and was left on the server, which holds\n" << Joined(TreeOf(Disk()))
                    << Joined(deleteLog_->Text());
      return false;
    }
    return true;
  }
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Seeds that once failed, each with the steps it needed and what it was
// drawn with, so that it runs as it was found.
struct FixedSeed {
  std::uint64_t seed;
  int steps;
  unsigned draws = 0;  // what it was drawn with (kDraw...)
};
const FixedSeed kFixedSeeds[] = {
    // A file renamed away, deleted remotely by Delete Old, renamed back in
    // letter case: its old stamp kept it from being sent again.
    {1796961489240448044u, 185},
    // Folders holding dot files that vsftpd does not list.
    {1796961573532764075u, 97},
    // A file sent without a stamp kept its older one; that version,
    // restored with its own date, was not sent again.
    {14u, 40},
    // A link with a hidden name for a local folder, unseen by vsftpd's
    // plain listing: what it points at was deleted.
    {1797105483794390068u, 20, kDrawOddNames | kDrawHiddenLinks},
    // A local link "Ärger" beside a folder "ärger": on a server that
    // ignores case, the folder's new subfolder went into the remote
    // "Ärger", and Delete Old took it for the link's and deleted it.
    {1797106040340874036u, 80, kDrawOddNames | kDrawWideNames},
};

TEST_P(WalkPromise, FixedSeeds) {
  for (const FixedSeed& s : kFixedSeeds)
    if (!RunSequence(s.seed, s.steps, s.draws)) break;
}

TEST_P(WalkPromise, FreshSeed) {
  const char* given = std::getenv("WALKS_SEED");
  const std::uint64_t seed =
      given && *given ? std::strtoull(given, nullptr, 10)
                      : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  RunSequence(seed, EnvInt("WALKS_STEPS", 150), kDrawAll);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Peers, WalkPromise, ::testing::ValuesIn(ftptest::kRealServers),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });
// A server that takes names ignoring letter case, as Windows servers do.
INSTANTIATE_TEST_SUITE_P(CaseBlind, WalkPromise, ::testing::Values("pyftpdlib-nocase"),
                         [](const testing::TestParamInfo<std::string>&) { return std::string("pyftpdlib_nocase"); });
