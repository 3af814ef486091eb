/*
 * Runs the FTP peers the tests talk to: real servers started as child processes on loopback ports,
 * and a scripted server on a thread of its own. A real server's Start first checks that its
 * program is there. vsftpd, proftpd and pure-ftpd then have MakeFtpUserRoot lay out a temporary
 * root, and SpawnOnFreePort picks a port, writes the settings through its lambda and waits for a
 * "220" greeting. PyFtpdServer instead reads the port from the first line its script prints.
 * ScriptServer accepts connections one at a time and hands each, as a ScriptConn, to the test's
 * script; one eventfd stops both the accept loop and any read in progress.
 */
#include "tests/ftpservers/ftp_test_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace ftptest {

namespace fs = std::filesystem;
using testsupport::NowMs;

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The pyftpdlib script is found below this folder: the environment's value, else the current
// folder.
std::string SourceDir() {
  const char* s = std::getenv("SITETOOLS_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

// ---- files ------------------------------------------------------------------------

bool Exists(const std::string& path) {
  // lstat does not follow a link, so a link whose target is gone still counts as there.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- real servers --------------------------------------------------------------------

bool FtpServer::WaitForGreeting(int timeoutMs) {
  // Each attempt uses a new socket with a 0.5 s receive time-out, so a server that accepts but
  // stays silent costs at most that much per round. Success needs a reply starting "220" and
  // ListenerIsOurs() as well.
  std::int64_t end = NowMs() + timeoutMs;
  while (NowMs() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port_);
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A refused connect means the server is not listening yet: close and try again after the 20 ms
    // pause.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      if (n >= 3 && std::memcmp(buf, "220", 3) == 0 && ListenerIsOurs()) return true;
    } else {
      ::close(fd);
    }
    // Gives up at once when the process has ended, rather than waiting out the time.
    if (!Running()) return false;
    ::usleep(20000);
  }
  return false;
}

bool PyFtpdServer::Start(std::string& why) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) {
    why = "the distribution's python3 is missing";
    return false;
  }
  // The 'ftp' user is looked up only for RunAsFtpUser; without it, ftpUser stays null and nothing
  // below is handed over.
  const struct passwd* ftpUser = asFtpUser_ ? ::getpwnam("ftp") : nullptr;
  // Without root or that user the failure is the machine's, which cannotRunHere_ records.
  if (asFtpUser_ && (::geteuid() != 0 || !ftpUser)) {
    cannotRunHere_ = true;
    why = "serving as the 'ftp' user needs root and that user";
    return false;
  }
  root_ = std::make_unique<testsupport::TempFolder>("sitetools-pyftpd");
  ::chmod(root_->Top().c_str(), 0755);
  diskDir_ = root_->Top() + "/pub";
  remoteDir_ = "/pub";
  fs::create_directory(diskDir_);
  if (ftpUser && ::chown(diskDir_.c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0) {
    why = "cannot hand the upload folder to the 'ftp' user";
    return false;
  }
  user_ = "tester";
  password_ = "secret";
  int out = -1;
  // The script takes its arguments by position: root, user, password, host and port; the optional
  // words follow them.
  std::vector<std::string> argv = {python, SourceDir() + "/tests/ftpservers/pyftpd_server.py", root_->Top(), user_,
                                   password_, host_, std::to_string(listenPort_)};
  if (ignoreCase_) argv.push_back("nocase");
  if (asFtpUser_) {
    argv.push_back("as=ftp");
    char mask[8];
    // The mask goes as three octal digits: 077 gives "umask=077", the default 022 gives
    // "umask=022".
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(umask_));
    argv.push_back(std::string("umask=") + mask);
  }
  if (!Spawn(argv, &out)) {
    why = "cannot start python3";
    return false;
  }
  // Bounded: the server says where it listens, or we give up.
  std::string line;
  // Polls in 100 ms steps so the deadline is checked even while the child stays silent; a read of
  // 0 means the child closed its output.
  std::int64_t end = NowMs() + testsupport::kPatienceMs;
  while (line.find('\n') == std::string::npos && NowMs() < end) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[128];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  // rfind with position 0 tests only for the prefix.
  if (line.rfind("PORT ", 0) != 0) {
    why = "pyftpdlib did not start (is python3-pyftpdlib installed?)";
    Stop();
    return false;
  }
  // atoi stops at the line end: "PORT 40123\n" gives 40123. A port that is not positive counts as
  // a failure.
  port_ = std::atoi(line.c_str() + 5);
  return port_ > 0;
}

namespace {

// The first of the places a program may be: installed, or unpacked beside
// a conflicting package (scripts/install-deps); "" when in neither.
std::string FindProgram(std::initializer_list<const char*> places) {
  // The places are tried in the order given; the first executable one wins.
  for (const char* p : places)
    if (::access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace

const struct passwd* FtpServer::DiskUser() const {
  // Only a pyftpdlib that does not serve as 'ftp' writes as the tester; every other server writes
  // as 'ftp', and this is null if that user is missing.
  const auto* py = dynamic_cast<const PyFtpdServer*>(this);
  return py && !py->AsFtpUser() ? nullptr : ::getpwnam("ftp");
}

bool FtpServer::GiveToServer(const std::string& path) const {
  const struct passwd* user = DiskUser();
  // lchown changes a link itself, not its target. With no server user there is nothing to hand
  // over, so it returns true.
  return !user || ::lchown(path.c_str(), user->pw_uid, user->pw_gid) == 0;
}

// The servers that chroot their users as the 'ftp' user need root, that
// user, and a root folder that the user cannot write holding "pub", which
// it can. Whatever of that is missing is taken as the machine's.
bool FtpServer::MakeFtpUserRoot(const std::string& prefix, std::string& why) {
  // Set first so that every early return below is taken as the machine's; cleared only once the
  // folders are in place.
  cannotRunHere_ = true;
  if (::geteuid() != 0) {
    why = "it gives its users a root of their own (a chroot), which needs root";
    return false;
  }
  const struct passwd* ftpUser = ::getpwnam("ftp");
  if (!ftpUser) {
    why = "there is no 'ftp' user for it to write as";
    return false;
  }
  root_ = std::make_unique<testsupport::TempFolder>(prefix);
  ::chmod(root_->Top().c_str(), 0755);
  // The top and "root" stay 0755 and belong to the tester, so the 'ftp' user cannot write them;
  // only pub is handed to it.
  const std::string served = root_->Top() + "/root";
  fs::create_directory(served);
  ::chmod(served.c_str(), 0755);
  diskDir_ = served + "/pub";
  remoteDir_ = "/pub";
  fs::create_directory(diskDir_);
  ::chmod(diskDir_.c_str(), 0755);
  if (::chown(diskDir_.c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0) {
    why = "cannot hand the upload folder to the 'ftp' user";
    return false;
  }
  // From here on a failure is the server's.
  cannotRunHere_ = false;
  return true;
}

bool FtpServer::SpawnOnFreePort(const std::function<std::vector<std::string>()>& argvForPort, std::string& why) {
  // Up to three attempts. Each takes a new port, since another process may take the free port
  // before the server binds it. argvForPort runs after port_ is set, so the settings name the new
  // port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = testsupport::FreeLoopbackPort();
    if (!Spawn(argvForPort(), nullptr)) {
      why = "cannot start " + Name();
      return false;
    }
    if (WaitForGreeting(testsupport::kPatienceMs)) return true;
    // The failed child is stopped before the next port is tried.
    Stop();
  }
  why = Name() + " did not answer on its port within 30 s";
  return false;
}

bool VsftpdServer::Start(std::string& why) {
  const std::string binary = FindProgram({"/usr/sbin/vsftpd"});
  if (binary.empty()) {
    cannotRunHere_ = true;
    why = "vsftpd is not installed";
    return false;
  }
  if (!MakeFtpUserRoot("sitetools-vsftpd", why)) return false;
  const std::string base = root_->Top();
  fs::create_directory(base + "/empty");
  user_ = "anonymous";
  password_ = "guest@example.org";
  const std::string conf = base + "/vsftpd.conf";
  return SpawnOnFreePort(
      [&] {
        // Captures conf, base and binary by reference; they outlive the call. The file is
        // rewritten on every attempt with that attempt's port_.
        std::ofstream c(conf, std::ios::trunc);
        c << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
          << "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
          << "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
          << "anon_umask=022\nanon_world_readable_only=NO\nno_anon_password=NO\nftp_username=ftp\n"
          << "anon_root=" << base << "/root\nsecure_chroot_dir=" << base << "/empty\n"
          << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
          << "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
          << "ascii_upload_enable=YES\nxferlog_enable=NO\nsyslog_enable=NO\ndirmessage_enable=NO\nhide_ids=NO\n"
          << "use_localtime=NO\nftpd_banner=vsftpd test server ready.\n";
        c.close();
        ::chmod(conf.c_str(), 0600);
        return std::vector<std::string>{binary, conf};
      },
      why);
}

bool ProftpdServer::Start(std::string& why) {
  const std::string binary =
      FindProgram({"/usr/sbin/proftpd", "/opt/sitetools-peers/proftpd-core/usr/sbin/proftpd"});
  if (binary.empty()) {
    cannotRunHere_ = true;
    why = "proftpd is neither installed nor unpacked (scripts/install-deps)";
    return false;
  }
  if (!MakeFtpUserRoot("sitetools-proftpd", why)) return false;
  const std::string base = root_->Top();
  // getpwnam("ftp") cannot be null here, because MakeFtpUserRoot succeeded. Without a group entry
  // for that gid, "nogroup" is used.
  const struct group* ftpGroup = ::getgrgid(::getpwnam("ftp")->pw_gid);
  const std::string group = ftpGroup ? ftpGroup->gr_name : "nogroup";
  user_ = "anonymous";
  password_ = "guest@example.org";
  const std::string conf = base + "/proftpd.conf";
  return SpawnOnFreePort(
      [&] {
        std::ofstream c(conf, std::ios::trunc);
        c << "ServerType standalone\nServerName \"proftpd test server\"\nServerIdent on \"proftpd test server ready.\"\n"
          << "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nPort " << port_ << "\n"
          << "User ftp\nGroup " << group << "\nUmask 022\nAllowOverwrite on\n"
          << "PidFile " << base << "/proftpd.pid\nScoreboardFile " << base << "/proftpd.scoreboard\n"
          << "DelayEngine off\nDelayTable none\nWtmpLog off\nTransferLog none\nUseReverseDNS off\n"
          << "AuthOrder mod_auth_unix.c\nRequireValidShell off\n"
          << "<Anonymous " << base << "/root>\n  User ftp\n  Group " << group << "\n  UserAlias anonymous ftp\n"
          << "  RequireValidShell off\n  <Limit WRITE>\n    AllowAll\n  </Limit>\n</Anonymous>\n";
        c.close();
        ::chmod(conf.c_str(), 0600);
        return std::vector<std::string>{binary, "-n", "-q", "-c", conf};
      },
      why);
}

bool PureFtpdServer::Start(std::string& why) {
  const std::string binary =
      FindProgram({"/usr/sbin/pure-ftpd", "/opt/sitetools-peers/pure-ftpd/usr/sbin/pure-ftpd"});
  // pure-pw is needed as well, to turn the password file into the server's database.
  const std::string passwords = FindProgram({"/usr/bin/pure-pw", "/opt/sitetools-peers/pure-ftpd/usr/bin/pure-pw"});
  if (binary.empty() || passwords.empty()) {
    cannotRunHere_ = true;
    why = "pure-ftpd is neither installed nor unpacked (scripts/install-deps)";
    return false;
  }
  if (!MakeFtpUserRoot("sitetools-pure-ftpd", why)) return false;
  const std::string base = root_->Top();
  user_ = "tester";
  password_ = "secret";  // as hashed below
  // The user's password file, turned into the server's database by its
  // own tool. The password is stored hashed with SHA-512 crypt, which the
  // server checks at once: the tool's own hash takes seconds per login.
  // "/./" ends the user's root.
  const struct passwd* ftpUser = ::getpwnam("ftp");
  {
    std::ofstream p(base + "/passwd", std::ios::trunc);
    p << user_ << ":$6$sitetools$HNVxpp1SgZlIAZlf/BD8SnqbK5JzzbW6YSIGYZ9xHyE8gYk5zoTRJ2VeM7IipeB29m13J2aXbwwqkWLWd73pu1:"
      << ftpUser->pw_uid << ":" << ftpUser->pw_gid << "::" << base << "/root/./::::::::::::\n";
  }
  // Both paths are quoted in single quotes for the shell; the tool's output is discarded and only
  // its exit status counts.
  const std::string mkdb = "'" + passwords + "' mkdb '" + base + "/passwd.pdb' -f '" + base + "/passwd' >/dev/null";
  if (std::system(mkdb.c_str()) != 0) {
    why = "pure-pw could not make the password database";
    return false;
  }
  return SpawnOnFreePort(
      [&] {
        // The program gets all its settings on the command line; only the port changes between
        // attempts.
        return std::vector<std::string>{binary,
                                        "--bind", "127.0.0.1," + std::to_string(port_),
                                        "--login", "puredb:" + base + "/passwd.pdb",
                                        "--noanonymous", "--chrooteveryone", "--dontresolve", "--ipv4only",
                                        "--syslogfacility", "none", "--pidfile", base + "/pure-ftpd.pid"};
      },
      why);
}

const std::vector<std::string> kRealServers = {"pyftpdlib", "vsftpd", "proftpd", "pureftpd"};

// "pure-ftpd" is taken as well as "pureftpd". Any other name, including "", gives a plain
// pyftpdlib.
std::unique_ptr<FtpServer> MakeServer(const std::string& name) {
  if (name == "vsftpd") return std::make_unique<VsftpdServer>();
  if (name == "proftpd") return std::make_unique<ProftpdServer>();
  if (name == "pureftpd" || name == "pure-ftpd") return std::make_unique<PureFtpdServer>();
  if (name == "pyftpdlib-ownonly") {
    auto server = std::make_unique<PyFtpdServer>();
    // 077: what the server makes, only the 'ftp' user may read.
    server->RunAsFtpUser(077);
    return server;
  }
  if (name == "pyftpdlib-nocase") {
    auto server = std::make_unique<PyFtpdServer>();
    server->IgnoreLetterCase();
    return server;
  }
  return std::make_unique<PyFtpdServer>();
}

StalledListener::StalledListener() {
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The filler connects and is never accepted, so it stays in the listener's queue.
  sockaddr_in a = Loopback(listener_.Port());
  ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

StalledListener::~StalledListener() {
  // Closing the filler frees the queue slot it held.
  if (fillerFd_ >= 0) ::close(fillerFd_);
}

// ---- the scripted server -------------------------------------------------------------

void ScriptConn::Send(const std::string& text) {
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE;
  // on error the rest is dropped without notice.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Whole lines already buffered are returned first, with no read. If "USER a\r\nPASS b\r\n" arrives
// in one recv, two calls return "USER a" and then "PASS b". Every line returned is also added to
// received.
std::string ScriptConn::ReadLine(int timeoutMs) {
  std::int64_t end = NowMs() + timeoutMs;
  for (;;) {
    std::size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      received.push_back(line);
      return line;
    }
    std::int64_t left = end - NowMs();
    if (left <= 0) return "";
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // What the client sent before the stop is still read.
    if (::poll(p, 2, static_cast<int>(left)) <= 0 || (p[1].revents && !p[0].revents)) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads and drops what the client still sends; a recv of 0 or an error counts as closed.
bool ScriptConn::WaitClosed(int timeoutMs) {
  std::int64_t end = NowMs() + timeoutMs;
  for (;;) {
    std::int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A stop returns false even when client data is waiting.
    if (::poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents) return false;
    char buf[4096];
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

// The lines read are not checked: any two lines log the client in.
void ScriptConn::AcceptLogin() {
  Send("220 scripted\r\n");
  ReadLine();
  Send("331 pw\r\n");
  ReadLine();
  Send("230 in\r\n");
}

ScriptServer::ScriptServer(std::function<void(ScriptConn&, int)> script) {
  // The one eventfd is shared by the accept loop and every ScriptConn, so one write stops all of
  // them.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, script = std::move(script)] {
    // index counts connections from 0. They are served one after another: a second client waits in
    // the queue until the script for the first returns.
    for (int index = 0;; ++index) {
      pollfd p[2] = {{listener_.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Counted before the script runs, so Accepted() includes a connection still in progress.
      accepted_++;
      ScriptConn conn(fd, wakeFd_);
      script(conn, index);
      ::close(fd);
    }
  });
}

ScriptServer::~ScriptServer() {
  std::uint64_t one = 1;
  // The counter is never read back, so the eventfd stays readable for every later poll.
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
  // Joined before the eventfd is closed, because the thread still polls it.
  thread_.join();
  ::close(wakeFd_);
}

}  // namespace ftptest
