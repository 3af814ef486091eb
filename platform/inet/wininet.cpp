/*
 * Serves a handle-based FTP API on top of FtpControl. Each handle is an integer key in a global
 * table that maps to a shared Object of kind session, connection or find, and these objects form a
 * tree through parent and children. Connection calls go through ConnectionCall, which takes the
 * object's busy flag, forwards status through a Sink and runs one FtpControl operation with a
 * snapshot of the options. InternetCloseHandle removes a handle and its descendants from the table
 * and cancels each one; the eventfd write ends any wait at once. The last error and the last
 * server response are kept per thread.
 */
#include "platform/inet/wininet.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/inet/ftpproto.h"
#include "platform/messaging/messaging.h"

namespace plat::inet {

namespace {

// Lookups check the kind, so a find handle cannot be passed where a connection is expected.
enum class Kind { Session, Connection, Find };

// One per handle. A call holds a shared_ptr, so the object outlives its removal from the table by
// a concurrent close.
struct Object {
  Kind kind;
  HINTERNET handle = 0;
  HINTERNET parent = 0;
  std::vector<HINTERNET> children;  // guarded by g_mutex
  // Atomic because InternetSetStatusCallback may swap it while another thread emits.
  std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
  DWORD_PTR context = 0;
  // Set by Cancel and never cleared.
  std::atomic<bool> cancelled{false};
  // Set while a call runs on the object (or once the closer owns it).
  std::atomic<bool> busy{false};
  // An eventfd that Cancel writes to. It is -1 when creation failed, which the open and connect
  // calls check.
  int wakeFd = -1;

  // Guards options against InternetSetOptionA running on another thread.
  std::mutex optionMutex;
  ftpproto::Options options;

  // Session.
  DWORD accessType = INTERNET_OPEN_TYPE_DIRECT;
  std::string proxy;

  // Connection.
  ftpproto::FtpControl ftp;
  // Set only after the login succeeded; it decides whether closing sends CLOSING_CONNECTION.
  std::atomic<bool> established{false};

  // Find.
  std::mutex findMutex;
  std::vector<WIN32_FIND_DATAA> entries;
  std::size_t next = 0;

  // The counter starts at 0 and the descriptor is nonblocking, so Cancel's write never blocks.
  explicit Object(Kind k) : kind(k) { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Object() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  // The flag is set before the write, so a waiter woken by the descriptor already sees it.
  // Repeated cancels only add to the counter.
  void Cancel() {
    cancelled.store(true);
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }
  // Returns a copy, so a running call is not affected by later option changes.
  ftpproto::Options Options() {
    std::lock_guard<std::mutex> lock(optionMutex);
    return options;
  }
};

// Guards g_table and every children vector.
std::mutex g_mutex;
std::unordered_map<HINTERNET, std::shared_ptr<Object>> g_table;

// The error and the server response of the calling thread's last call.
thread_local DWORD t_lastError = 0;
thread_local std::string t_lastResponse;
thread_local DWORD t_lastResponseCode = 0;
thread_local DWORD t_lastFindFlags = 0;

// Records the error, then returns result, so each failure path is a single return statement.
template <class T>
T Fail(DWORD code, T result) {
  t_lastError = code;
  return result;
}

void SetResponse(const ftpproto::Reply& r) {
  // A reply with no lines leaves the previous response in place.
  if (r.lines.empty()) return;
  t_lastResponse = r.Text();
  t_lastResponseCode = static_cast<DWORD>(r.code);
}

// Looks a handle up; sets the last error when it is missing or of the wrong kind.
std::shared_ptr<Object> Lookup(HINTERNET h, Kind kind) {
  std::shared_ptr<Object> obj;
  {
    // Only the map access is locked; the copied shared_ptr keeps the object alive after the lock
    // is released.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(h);
    if (it != g_table.end()) obj = it->second;
  }
  if (!obj) return Fail(ERROR_INVALID_HANDLE, std::shared_ptr<Object>());
  if (obj->kind != kind) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, std::shared_ptr<Object>());
  return obj;
}

// Null counts as no break. CR or LF in an argument would end the command line early and start
// another.
bool HasLineBreak(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// Status callbacks of a call: nothing once its handle was closed.
class Sink final : public ftpproto::CallSink {
 public:
  Sink(Object& obj, DWORD_PTR context) : obj_(obj), context_(context) {}
  // Cancellation is checked both before and after the callback, so a close made inside the
  // callback stops the call.
  bool Emit(DWORD status, const void* info, DWORD infoLength) override {
    if (obj_.cancelled.load()) return false;
    INTERNET_STATUS_CALLBACK cb = obj_.callback.load();
    if (cb) cb(obj_.handle, context_, status, const_cast<void*>(info), infoLength);
    return !obj_.cancelled.load();
  }
  bool Cancelled() const override { return obj_.cancelled.load(); }
  int WakeFd() const override { return obj_.wakeFd; }

 private:
  Object& obj_;
  DWORD_PTR context_;
};

// Runs one call on a connection: refuses a closed, busy or dead one, and
// turns a failure of a call whose handle was closed meanwhile into a cancel.
bool ConnectionCall(HINTERNET h, const DWORD_PTR* context,
                    const std::function<DWORD(ftpproto::FtpControl&, ftpproto::CallSink&, const ftpproto::Options&)>& fn) {
  std::shared_ptr<Object> obj = Lookup(h, Kind::Connection);
  if (!obj) return false;
  if (obj->cancelled.load()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED, false);
  // Allows one call per connection at a time. A close also takes busy for good, so a later caller
  // is told "cancelled" rather than "in progress".
  if (obj->busy.exchange(true))
    return Fail(obj->cancelled.load() ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_FTP_TRANSFER_IN_PROGRESS, false);
  // Clears busy on every return path after it was taken.
  struct Release {
    Object& o;
    ~Release() { o.busy.store(false); }
  } release{*obj};
  // Catches a close that came between the first check and taking busy.
  if (obj->cancelled.load()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED, false);
  if (!obj->ftp.Usable()) return Fail(obj->ftp.DeadError(), false);
  // A context passed to the call overrides the one the handle was created with.
  Sink sink(*obj, context ? *context : obj->context);
  DWORD rc = fn(obj->ftp, sink, obj->Options());
  if (rc == 0) return true;
  // An interrupted call's own error is replaced by "cancelled".
  if (obj->cancelled.load()) rc = ERROR_INTERNET_OPERATION_CANCELLED;
  return Fail(rc, false);
}

// Non-null, non-empty and free of line breaks.
bool ValidArgument(const char* s) { return s && *s && !HasLineBreak(s); }

// The record is zeroed first. A link is marked as a reparse point even when it is also a
// directory, and an mtime of 0 leaves the write time zero.
void FillFindData(const ftpproto::ListEntry& e, WIN32_FIND_DATAA& d) {
  d = WIN32_FIND_DATAA{};
  d.dwFileAttributes =
      e.link ? FILE_ATTRIBUTE_REPARSE_POINT : e.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  d.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
  if (e.mtime != 0) d.ftLastWriteTime = FileTimeFromUnix(e.mtime);
  d.cFileName = e.name;
  d.LinkTarget = e.target;
  d.UnixPermissions = e.permissions;
}

}  // namespace

// ---- times --------------------------------------------------------------------

namespace {
constexpr std::int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
}

// Counts 100 ns ticks since 1601, so 0 becomes 116444736000000000.
FILETIME FileTimeFromUnix(std::int64_t unixSeconds) {
  std::uint64_t v = static_cast<std::uint64_t>(unixSeconds + kEpochDelta) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

// Sub-second ticks are dropped by the division.
std::int64_t UnixFromFileTime(const FILETIME& ft) {
  std::uint64_t v = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(v / 10000000ULL) - kEpochDelta;
}

// ---- errors and responses ---------------------------------------------------------

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// With a null or short buffer, length receives the size needed including the terminator and the
// call fails. On success it receives the size without the terminator. For "220 Hi\r\n", 9 is
// needed and 8 is returned.
bool InternetGetLastResponseInfoA(DWORD* error, char* buffer, DWORD* length) {
  if (!length) return Fail(ERROR_INVALID_PARAMETER, false);
  if (error) *error = t_lastResponseCode;
  const std::string& text = t_lastResponse;
  if (!buffer || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER, false);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return true;
}

// ---- handles -------------------------------------------------------------------------

HINTERNET InternetOpenA(const char* /*agent*/, DWORD accessType, const char* proxy, const char* /*proxyBypass*/,
                        DWORD flags) {
  // No flags are accepted.
  if (flags != 0) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{0});
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY)
    return Fail(ERROR_INVALID_PARAMETER, HINTERNET{0});
  auto obj = std::make_shared<Object>(Kind::Session);
  // A failed eventfd is reported as lack of memory.
  if (obj->wakeFd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HINTERNET{0});
  obj->accessType = accessType;
  // The proxy is stored only for the PROXY access type.
  if (accessType == INTERNET_OPEN_TYPE_PROXY && proxy) obj->proxy = proxy;
  obj->handle = static_cast<HINTERNET>(NewHandle());
  // Published only once fully set up.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_table[obj->handle] = obj;
  return obj->handle;
}

HINTERNET InternetConnectA(HINTERNET session, const char* serverName, INTERNET_PORT port, const char* userName,
                           const char* password, DWORD service, DWORD flags, DWORD_PTR context) {
  std::shared_ptr<Object> parent = Lookup(session, Kind::Session);
  if (!parent) return 0;
  if (service != INTERNET_SERVICE_FTP || !serverName || HasLineBreak(serverName) || HasLineBreak(userName) ||
      HasLineBreak(password))
    return Fail(ERROR_INVALID_PARAMETER, HINTERNET{0});
  // A session with a named proxy cannot connect.
  if (parent->accessType == INTERNET_OPEN_TYPE_PROXY && !parent->proxy.empty())
    return Fail(ERROR_INTERNET_INVALID_PROXY_REQUEST, HINTERNET{0});

  auto obj = std::make_shared<Object>(Kind::Connection);
  if (obj->wakeFd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY, HINTERNET{0});
  obj->handle = static_cast<HINTERNET>(NewHandle());
  obj->parent = session;
  obj->context = context;
  // The callback and options are copied once, so later changes on the session do not reach this
  // connection.
  obj->callback.store(parent->callback.load());
  obj->options = parent->Options();
  // Busy during Open refuses other calls once the handle is published and keeps a close from
  // calling CloseQuietly on the socket Open is using.
  obj->busy.store(true);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(session);
    // The session was closed, or its handle now maps to another object, while this one was being
    // built.
    if (it == g_table.end() || it->second != parent) return Fail(ERROR_INTERNET_OPERATION_CANCELLED, HINTERNET{0});
    // Published before Open so that closing the session or this handle can cancel a connect in
    // progress.
    g_table[obj->handle] = obj;
    parent->children.push_back(obj->handle);
  }
  std::string banner;
  Sink sink(*obj, context);
  DWORD rc = obj->ftp.Open(sink, serverName, port ? port : INTERNET_DEFAULT_FTP_PORT, userName ? userName : "",
                           password ? password : "", (flags & INTERNET_FLAG_PASSIVE) != 0, obj->Options(), banner);
  if (!banner.empty()) {
    t_lastResponse = banner;
    // The banner has no single reply code, so 0 is reported.
    t_lastResponseCode = 0;
  }
  if (rc != 0 || obj->cancelled.load()) {
    if (obj->cancelled.load()) rc = ERROR_INTERNET_OPERATION_CANCELLED;
    std::lock_guard<std::mutex> lock(g_mutex);
    // A close that ran meanwhile has already erased it; only otherwise is it unlinked here.
    if (g_table.erase(obj->handle)) {
      auto& siblings = parent->children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), obj->handle), siblings.end());
    }
    // busy stays set, so nothing else runs on the failed object.
    obj->Cancel();
    return Fail(rc, HINTERNET{0});
  }
  // Marked established before busy is released.
  obj->established.store(true);
  obj->busy.store(false);
  return obj->handle;
}

bool InternetCloseHandle(HINTERNET handle) {
  std::vector<std::shared_ptr<Object>> closing;  // the handle, then its descendants
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(handle);
    if (it == g_table.end()) return Fail(ERROR_INVALID_HANDLE, false);
    closing.push_back(it->second);
    // Breadth-first: closing grows during the loop, so it is indexed rather than iterated, since
    // push_back may reallocate.
    for (std::size_t i = 0; i < closing.size(); ++i) {
      for (HINTERNET c : closing[i]->children) {
        auto ci = g_table.find(c);
        if (ci != g_table.end()) closing.push_back(ci->second);
      }
      g_table.erase(closing[i]->handle);
    }
    // Unlinks the closed handle from its parent; the descendants went with it.
    auto pi = g_table.find(closing[0]->parent);
    if (pi != g_table.end()) {
      auto& siblings = pi->second->children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
    }
  }
  // Children first; every call in flight on them stops now.
  for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
    Object& o = **it;
    o.Cancel();
    if (o.kind != Kind::Connection) continue;
    if (o.established.load()) {
      INTERNET_STATUS_CALLBACK cb = o.callback.load();
      if (cb) cb(o.handle, o.context, INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
    }
    // A call in flight keeps the socket until it returns; otherwise say goodbye.
    if (!o.busy.exchange(true)) o.ftp.CloseQuietly();
  }
  return true;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  std::shared_ptr<Object> obj;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(handle);
    if (it != g_table.end()) obj = it->second;
  }
  if (!obj) return Fail(ERROR_INVALID_HANDLE, INTERNET_INVALID_STATUS_CALLBACK);
  // Returns the previous callback. Existing children keep the callback they copied at creation.
  return obj->callback.exchange(callback);
}

namespace {
// Like Lookup but for any kind.
std::shared_ptr<Object> AnyObject(HINTERNET handle) {
  std::shared_ptr<Object> obj;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(handle);
    if (it != g_table.end()) obj = it->second;
  }
  if (!obj) t_lastError = ERROR_INVALID_HANDLE;
  return obj;
}

// Maps an option to its int field; nullptr means unknown.
int* OptionField(ftpproto::Options& o, DWORD option) {
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: return &o.connectTimeoutMs;
    case INTERNET_OPTION_CONNECT_RETRIES: return &o.connectRetries;
    case INTERNET_OPTION_SEND_TIMEOUT: return &o.sendTimeoutMs;
    case INTERNET_OPTION_RECEIVE_TIMEOUT: return &o.receiveTimeoutMs;
    default: return nullptr;
  }
}
}  // namespace

bool InternetSetOptionA(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
  std::shared_ptr<Object> obj = AnyObject(handle);
  if (!obj) return false;
  if (!buffer || length < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER, false);
  std::lock_guard<std::mutex> lock(obj->optionMutex);
  int* field = OptionField(obj->options, option);
  if (!field) return Fail(ERROR_INTERNET_INVALID_OPTION, false);
  DWORD v;
  std::memcpy(&v, buffer, sizeof v);
  *field = static_cast<int>(std::min<DWORD>(v, 0x7FFFFFFF));
  return true;
}

bool InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* length) {
  std::shared_ptr<Object> obj = AnyObject(handle);
  if (!obj) return false;
  if (!length) return Fail(ERROR_INVALID_PARAMETER, false);
  std::lock_guard<std::mutex> lock(obj->optionMutex);
  int* field = OptionField(obj->options, option);
  if (!field) return Fail(ERROR_INTERNET_INVALID_OPTION, false);
  // Same size-query convention as the response info.
  if (!buffer || *length < sizeof(DWORD)) {
    *length = sizeof(DWORD);
    return Fail(ERROR_INSUFFICIENT_BUFFER, false);
  }
  DWORD v = static_cast<DWORD>(*field);
  std::memcpy(buffer, &v, sizeof v);
  *length = sizeof v;
  return true;
}

// ---- FTP calls ---------------------------------------------------------------------

namespace {
bool SimpleCall(HINTERNET connection, const char* verb, const char* argument) {
  if (!ValidArgument(argument)) return Fail(ERROR_INVALID_PARAMETER, false);
  // Sent as "VERB argument".
  std::string line = std::string(verb) + " " + argument;
  return ConnectionCall(connection, nullptr, [&](ftpproto::FtpControl& f, ftpproto::CallSink& s,
                                                 const ftpproto::Options& o) {
    ftpproto::Reply r;
    DWORD rc = f.Simple(s, line, r, o);
    SetResponse(r);
    return rc;
  });
}
}  // namespace

bool FtpSetCurrentDirectoryA(HINTERNET connection, const char* directory) {
  return SimpleCall(connection, "CWD", directory);
}
bool FtpCreateDirectoryA(HINTERNET connection, const char* directory) {
  return SimpleCall(connection, "MKD", directory);
}
bool FtpRemoveDirectoryA(HINTERNET connection, const char* directory) {
  return SimpleCall(connection, "RMD", directory);
}
bool FtpDeleteFileA(HINTERNET connection, const char* fileName) { return SimpleCall(connection, "DELE", fileName); }

bool FtpGetCurrentDirectoryA(HINTERNET connection, char* buffer, DWORD* length) {
  if (!length) return Fail(ERROR_INVALID_PARAMETER, false);
  std::string path;
  bool ok = ConnectionCall(connection, nullptr, [&](ftpproto::FtpControl& f, ftpproto::CallSink& s,
                                                    const ftpproto::Options& o) {
    ftpproto::Reply r;
    DWORD rc = f.Simple(s, "PWD", r, o);
    SetResponse(r);
    // Only 257 carries a path; another positive code fails with the extended error, and its text
    // stays available as the last response.
    if (rc == 0 && r.code != 257) rc = ERROR_INTERNET_EXTENDED_ERROR;
    if (rc == 0) path = ftpproto::ParsePwdReply(r);
    return rc;
  });
  if (!ok) return false;
  // Same size-query convention as above; on success length excludes the terminator.
  if (!buffer || *length < path.size() + 1) {
    *length = static_cast<DWORD>(path.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER, false);
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  *length = static_cast<DWORD>(path.size());
  return true;
}

bool FtpCommandA(HINTERNET connection, bool expectResponse, DWORD flags, const char* command, DWORD_PTR context,
                 HINTERNET* ftpCommand) {
  // Only commands without a response handle are supported.
  if (expectResponse || ftpCommand || !ValidArgument(command)) return Fail(ERROR_INVALID_PARAMETER, false);
  const DWORD type = flags & 3;
  const std::string line = command;
  return ConnectionCall(connection, &context, [&](ftpproto::FtpControl& f, ftpproto::CallSink& s,
                                                  const ftpproto::Options& o) {
    ftpproto::Reply r;
    DWORD rc = type == FTP_TRANSFER_TYPE_ASCII    ? f.Typed(s, 'A', line, r, o)
               : type == FTP_TRANSFER_TYPE_BINARY ? f.Typed(s, 'I', line, r, o)
                                                  : f.Simple(s, line, r, o);
    SetResponse(r);
    return rc;
  });
}

bool FtpPutFileA(HINTERNET connection, const char* localFile, const char* newRemoteFile, DWORD flags,
                 DWORD_PTR context) {
  if (!ValidArgument(newRemoteFile) || !localFile || !*localFile) return Fail(ERROR_INVALID_PARAMETER, false);
  // The handle is checked before the local file is opened.
  if (!Lookup(connection, Kind::Connection)) return false;
  int fd = ::open(localFile, O_RDONLY | O_CLOEXEC);
  // ENOENT and ENOTDIR map to "not found"; every other open failure maps to "access denied".
  if (fd < 0) return Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED, false);
  // Closes the descriptor on every path once the call has returned.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const bool ascii = (flags & 3) == FTP_TRANSFER_TYPE_ASCII;
  std::string remote = newRemoteFile;
  return ConnectionCall(connection, &context, [&](ftpproto::FtpControl& f, ftpproto::CallSink& s,
                                                  const ftpproto::Options& o) {
    ftpproto::Reply r;
    DWORD rc = f.Store(s, fd, remote, ascii, r, o);
    SetResponse(r);
    return rc;
  });
}

HINTERNET FtpFindFirstFileA(HINTERNET connection, const char* searchFile, WIN32_FIND_DATAA* findData, DWORD flags,
                            DWORD_PTR context) {
  // Recorded even when the call fails.
  t_lastFindFlags = flags;
  std::string search = (searchFile && *searchFile) ? searchFile : "*.*";
  if (HasLineBreak(search.c_str())) return Fail(ERROR_INVALID_PARAMETER, HINTERNET{0});
  std::string dir, mask;
  std::size_t slash = search.rfind('/');
  if (slash == std::string::npos) {
    mask = search;
  } else {
    dir = slash == 0 ? "/" : search.substr(0, slash);
    mask = search.substr(slash + 1);
  }
  std::vector<ftpproto::ListEntry> listed;
  bool ok = ConnectionCall(connection, &context, [&](ftpproto::FtpControl& f, ftpproto::CallSink& s,
                                                     const ftpproto::Options& o) {
    ftpproto::Reply r;
    std::string text;
    const bool facts = (flags & FTP_FLAG_LIST_FACTS) != 0;
    DWORD rc = facts ? f.List(s, dir, text, r, o, "", "MLSD")
                     : f.List(s, dir, text, r, o, (flags & FTP_FLAG_LIST_ALL) != 0 ? "-a" : "");
    SetResponse(r);
    if (rc == 0)
      listed = facts ? ftpproto::ParseFactsListing(text)
                     : ftpproto::ParseListing(text, static_cast<std::int64_t>(std::time(nullptr)));
    return rc;
  });
  if (!ok) return 0;
  // The connection may have been closed after its call returned.
  std::shared_ptr<Object> conn = Lookup(connection, Kind::Connection);
  if (!conn) return Fail(ERROR_INTERNET_OPERATION_CANCELLED, HINTERNET{0});
  auto obj = std::make_shared<Object>(Kind::Find);
  for (const auto& e : listed) {
    if (!ftpproto::MatchesDosMask(e.name, mask)) continue;
    obj->entries.emplace_back();
    FillFindData(e, obj->entries.back());
  }
  // No match gives no handle, only NO_MORE_FILES.
  if (obj->entries.empty()) return Fail(ERROR_NO_MORE_FILES, HINTERNET{0});
  if (findData) *findData = obj->entries.front();
  // The first entry was handed out above, so the next call starts at index 1.
  obj->next = 1;
  obj->handle = static_cast<HINTERNET>(NewHandle());
  obj->parent = connection;
  obj->callback.store(conn->callback.load());
  obj->context = context;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table.find(connection);
  // As in InternetConnectA, no child is published under a connection that was closed meanwhile.
  if (it == g_table.end() || it->second != conn) return Fail(ERROR_INTERNET_OPERATION_CANCELLED, HINTERNET{0});
  g_table[obj->handle] = obj;
  conn->children.push_back(obj->handle);
  return obj->handle;
}

bool InternetFindNextFileA(HINTERNET find, WIN32_FIND_DATAA* findData) {
  std::shared_ptr<Object> obj = Lookup(find, Kind::Find);
  if (!obj) return false;
  if (!findData) return Fail(ERROR_INVALID_PARAMETER, false);
  std::lock_guard<std::mutex> lock(obj->findMutex);
  // Once exhausted, every further call fails the same way.
  if (obj->next >= obj->entries.size()) return Fail(ERROR_NO_MORE_FILES, false);
  *findData = obj->entries[obj->next++];
  return true;
}

// Flags of this thread's last FtpFindFirstFileA.
DWORD LastFindFlags() { return t_lastFindFlags; }

// Counts every kind of handle still in the table.
std::size_t OpenHandleCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table.size();
}

}  // namespace plat::inet
