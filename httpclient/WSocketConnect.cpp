// The socket component's addresses and name lookups, and its connect,
// listen, accept and close, with the waits that go with them.
#include "httpclient/WSocket.h"

#include <cstring>
#include <thread>

#include "httpclient/WSocketBinding.h"

using plat::SOCKET;
using plat::INVALID_SOCKET;
using plat::SOCKET_ERROR;
using wsocket_binding::SA;
using wsocket_binding::WSAGetLastError;
using wsocket_binding::WSASetLastError;
using wsocket_binding::InetNtoa;

// ---- addresses and lookups ------------------------------------------------------------------

// The three setters share one rule: the same text again is accepted at any
// time, another only while closed; a non-empty text needs resolving anew.
void TCustomWSocket::AssignAddressText(const char* What, const std::string& Value, std::string& Field,
                                       bool& Resolved, bool& Assigned) {
  // The stored text is already trimmed but Value is compared untrimmed, so " x" against a stored
  // "x" does not take this early exit and, when not closed, raises.
  if (Assigned && Value == Field) return;
  if (FState != wsClosed) {
    RaiseSocketException(std::string("Cannot change ") + What + " if not closed");
    return;
  }
  // Trimming means a text of only spaces counts as empty.
  Field = plat::Trim(Value);
  // An empty text clears Assigned and leaves Resolved as it was, so Connect or Listen later report
  // the setting as missing.
  Assigned = !Field.empty();
  if (Assigned) Resolved = false;
}

void TCustomWSocket::SetAddr(const std::string& Value) {
  AssignAddressText("Addr", Value, FAddr, FAddrResolved, FAddrAssigned);
}

void TCustomWSocket::SetPort(const std::string& Value) {
  AssignAddressText("Port", Value, FPort, FPortResolved, FPortAssigned);
}

void TCustomWSocket::SetProto(const std::string& Value) {
  AssignAddressText("Proto", Value, FProto, FProtoResolved, FProtoAssigned);
}

// Unlike the other setters there is no same-value shortcut and no trimming, and the resolved flag
// is cleared even for an empty text.
void TCustomWSocket::SetLocalPort(const std::string& Value) {
  if (FState != wsClosed) {
    RaiseSocketException("Cannot change LocalPort if not closed");
    return;
  }
  FLocalPort = Value;
  FLocalPortResolved = false;
}

// A local port of 0 lets the stack pick one, which getsockname then reads back. For example, 0 in
// gives a chosen port such as 50123, and both the number and the text become 50123.
void TCustomWSocket::BindSocket() {
  plat::SOCKADDR_IN local{};
  local.sin_family = plat::WS_AF_INET;
  local.sin_port = WS(htons)(FLocalPortNumber);
  local.sin_addr.s_addr = plat::WS_INADDR_ANY;
  // The socket binds to INADDR_ANY, so only the local port is fixed and any interface is used.
  if (WS(bind)(FSocketHandle, SA(&local), sizeof local) == SOCKET_ERROR) {
    RaiseSocketExceptionFmt("winsock.bind failed, error #%d", WSAGetLastError());
    return;
  }
  plat::SOCKADDR_IN bound{};
  int len = sizeof bound;
  if (WS(getsockname)(FSocketHandle, SA(&bound), &len) == SOCKET_ERROR) {
    RaiseSocketExceptionFmt("winsock.getsockname failed, error #%d", WSAGetLastError());
    return;
  }
  FLocalPortNumber = WS(ntohs)(bound.sin_port);
  FLocalPort = plat::IntToStr(FLocalPortNumber);
}

// Both lookups begin alike: a text that cannot be looked up is reported
// and the lookup done with WSAEINVAL; a pending lookup is dropped, and so
// are the last results. False when the lookup goes no further.
bool TCustomWSocket::BeginLookup(bool Invalid) {
  if (Invalid) {
    RaiseSocketException("DNS lookup: invalid host name.");
    DoDnsLookupDone(plat::WSAEINVAL);
    return false;
  }
  if (FLookupHandle != 0) {
    WS(WSACancelAsyncRequest)(FLookupHandle);
    FLookupHandle = 0;
  }
  FDnsResult.clear();
  FDnsResultList->Clear();
  return true;
}

// Dotted address text is done at once. Any other name goes to an asynchronous lookup whose reply
// arrives as WM_SOCKET_NAME_LOOKUP_DONE in HandleNameLookupDone.
void TCustomWSocket::LookupName(const std::string& HostName) {
  if (!BeginLookup(HostName.empty())) return;
  std::uint32_t a = WS(inet_addr)(HostName.c_str());
  // inet_addr accepted the text as a dotted address, so it is echoed back in canonical form with
  // no message round trip and no handle kept.
  if (a != plat::WS_INADDR_NONE) {
    FDnsResult = InetNtoa(a);
    DoDnsLookupDone(0);
    return;
  }
  // The reply is written into FLookupBuffer later, so that buffer must stay alive and untouched
  // while FLookupHandle is nonzero.
  FLookupHandle = WS(WSAAsyncGetHostByName)(FWindowHandle, WM_SOCKET_NAME_LOOKUP_DONE, HostName.c_str(),
                                            FLookupBuffer, sizeof FLookupBuffer);
  if (FLookupHandle == 0)
    RaiseSocketExceptionFmt("%s: can't start DNS lookup, error #%d", HostName.c_str(), WSAGetLastError());
}

void TCustomWSocket::LookupAddress(const std::string& HostAddr) {
  // The address text is held in 257 bytes; a longer one is no address.
  if (!BeginLookup(HostAddr.empty() || HostAddr.size() > 256)) return;
  // The zero-filled copy gives inet_addr a terminated string even when the input holds exactly 256
  // bytes.
  char text[257] = {};
  std::memcpy(text, HostAddr.data(), HostAddr.size());
  std::uint32_t a = WS(inet_addr)(text);
  // The four bytes of the IPv4 address are passed with AF_INET, and the reply lands in
  // FLookupBuffer as a HOSTENT.
  FLookupHandle = WS(WSAAsyncGetHostByAddr)(FWindowHandle, WM_SOCKET_ADDR_LOOKUP_DONE, reinterpret_cast<char*>(&a),
                                            4, plat::WS_AF_INET, FLookupBuffer, sizeof FLookupBuffer);
  if (FLookupHandle == 0)
    RaiseSocketExceptionFmt("%s: can't start DNS lookup, error #%d", HostAddr.c_str(), WSAGetLastError());
}

namespace {
// Each list entry is taken as a 4-byte IPv4 address. At most 256 entries are copied, and the copy
// stops at the null entry that ends the list.
void CopyHostAddresses(const plat::HOSTENT* HostEntry, plat::TStringList* List) {
  if (!HostEntry || !HostEntry->h_addr_list) return;
  for (int i = 0; i < 256 && HostEntry->h_addr_list[i]; ++i) {
    std::uint32_t a;
    std::memcpy(&a, HostEntry->h_addr_list[i], 4);
    List->Add(InetNtoa(a));
  }
}
}  // namespace

void TCustomWSocket::HandleNameLookupDone(TMessage& Message) {
  // A message whose handle differs from the current one belongs to a cancelled or replaced lookup
  // and is dropped without any callback.
  if (FLookupHandle == 0 || Message.WParam != FLookupHandle) return;
  FLookupHandle = 0;
  // The high word of LParam carries the lookup's error code, where 0 means success.
  std::uint16_t Error = plat::HIWORD(Message.LParam);
  if (Error == 0) {
    CopyHostAddresses(reinterpret_cast<const plat::HOSTENT*>(FLookupBuffer), FDnsResultList);
    // FDnsResult is the first address, and it stays empty if the reply listed none.
    if (FDnsResultList->Count() > 0) FDnsResult = FDnsResultList->Strings(0);
  }
  DoDnsLookupDone(Error);
}

// This matches HandleNameLookupDone, but the result here is the host name, stored both as
// FDnsResult and as the list's only entry.
void TCustomWSocket::HandleAddrLookupDone(TMessage& Message) {
  if (FLookupHandle == 0 || Message.WParam != FLookupHandle) return;
  FLookupHandle = 0;
  std::uint16_t Error = plat::HIWORD(Message.LParam);
  if (Error == 0) {
    const auto* h = reinterpret_cast<const plat::HOSTENT*>(FLookupBuffer);
    FDnsResult = h->h_name ? h->h_name : "";
    FDnsResultList->Clear();
    FDnsResultList->Add(FDnsResult);
  }
  DoDnsLookupDone(Error);
}

// The handle is zeroed even when cancelling fails, so a late reply is ignored.
void TCustomWSocket::CancelLookup() {
  if (FLookupHandle == 0) return;
  int r = WS(WSACancelAsyncRequest)(FLookupHandle);
  FLookupHandle = 0;
  if (r != 0) {
    ReportWinsockError("WSACancelAsyncRequest");
    return;
  }
  // On success the waiting code is told of the ending with WSAEINTR, unless the component is being
  // destroyed.
  if (!IsDestroying()) DoDnsLookupDone(plat::WSAEINTR);
}

std::string TCustomWSocket::PeerAddressText() {
  // Callers get the literal text "error" rather than an exception when not connected or when
  // getpeername fails.
  if (FState != wsConnected) return "error";
  plat::SOCKADDR_IN peer{};
  int len = sizeof peer;
  if (WS(getpeername)(FSocketHandle, SA(&peer), &len) == SOCKET_ERROR) {
    ReportWinsockError("GetPeerName");
    return "error";
  }
  return InetNtoa(peer.sin_addr.s_addr);
}

// Returns -1 when not connected, otherwise getpeername's own result.
int TCustomWSocket::PeerSockAddr(plat::SOCKADDR_IN& Peer, int PeerLen) {
  if (FState != wsConnected) return -1;
  int len = PeerLen;
  return WS(getpeername)(FSocketHandle, SA(&Peer), &len);
}

std::string TCustomWSocket::GetBoundPort() {
  // A port is reported only in states that hold a bound handle.
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
  plat::SOCKADDR_IN local{};
  int len = sizeof local;
  if (WS(getsockname)(FSocketHandle, SA(&local), &len) != 0) return "error";
  return plat::Format("%d", WS(ntohs)(local.sin_port));
}

int TCustomWSocket::GetSockName(plat::SOCKADDR_IN& Local, int& LocalLen) {
  return WS(getsockname)(FSocketHandle, SA(&Local), &LocalLen);
}

// ---- connect, listen, accept, close ----------------------------------------------------------

// Connect and Listen begin alike: the settings they need must have been
// given, then they are resolved and a new handle is made. False when that
// failed (and was reported).
bool TCustomWSocket::OpenNewHandle(const TOpenRules& Rules) {
  // Each need is a member pointer to an Assigned flag. The first one still false stops the open,
  // so at most one missing setting is reported.
  for (const TOpenRules::TNeed& need : Rules.Needs) {
    if (this->*need.Assigned) continue;
    if (Rules.MissingAsWinsockError) {
      WSASetLastError(plat::WSAEINVAL);
      ReportWinsockError(need.Missing);
    } else {
      RaiseSocketException(need.Missing);
    }
    return false;
  }
  try {
    // Each setting is resolved only once, until its setter clears the flag. A protocol that
    // resolves to UDP gives a datagram socket, and any other gives a stream socket.
    if (!FProtoResolved) {
      FProtoNumber = WSocketResolveProto(FProto);
      FSocketType = FProtoNumber == plat::WS_IPPROTO_UDP ? plat::WS_SOCK_DGRAM : plat::WS_SOCK_STREAM;
      FProtoResolved = true;
    }
    if (!FPortResolved) {
      FPortNumber = WSocketResolvePort(FPort, FProto);
      FSockAddr.sin_port = WS(htons)(FPortNumber);
      FPortResolved = true;
    }
    if (Rules.ResolveLocalPort && !FLocalPortResolved) {
      FLocalPortNumber = WSocketResolvePort(FLocalPort, FProto);
      FLocalPortResolved = true;
    }
    if (!FAddrResolved) {
      FSockAddr.sin_addr.s_addr = WSocketResolveHost(FAddr);
      FAddrResolved = true;
    }
  } catch (const plat::Exception& E) {
    RaiseSocketException(std::string(Rules.ResolvePrefix) + E.Message);
    return false;
  }
  // Data left queued by an earlier session is dropped before the new handle exists.
  ClearSendQueue();
  FSocketHandle = WS(socket)(FAddrFamily, FSocketType, FProtoNumber);
  if (FSocketHandle == INVALID_SOCKET) {
    ReportWinsockError(Rules.SocketFunction);
    return false;
  }
  return true;
}

void TCustomWSocket::Connect() {
  static const TOpenRules kRules = {
      {{&TCustomWSocket::FPortAssigned, "Connect: No Port Specified"},
       {&TCustomWSocket::FAddrAssigned, "Connect: No IP Address Specified"},
       {&TCustomWSocket::FProtoAssigned, "Connect: No Protocol Specified"}},
      false,
      true,
      "connect: ",
      "Connect (socket)"};
  // A leftover handle is allowed when the state is closed, and OpenNewHandle then puts a new one
  // in its place.
  if (FSocketHandle != INVALID_SOCKET && FState != wsClosed) {
    RaiseSocketException("Connect: Socket already in use");
    return;
  }
  if (!OpenNewHandle(kRules)) return;
  ChangeState(wsOpened);
  // Datagram sockets always bind, to port 0 when no local port was given, so a local port exists
  // before any traffic.
  if (FSocketType == plat::WS_SOCK_DGRAM) {
    BindSocket();
    if (FSockAddr.sin_addr.s_addr == plat::WS_INADDR_NONE) {
      std::int32_t one = 1;
      if (WS(setsockopt)(FSocketHandle, plat::WS_SOL_SOCKET, plat::WS_SO_BROADCAST,
                         reinterpret_cast<const char*>(&one), sizeof one) == SOCKET_ERROR) {
        ReportWinsockError("setsockopt(SO_BROADCAST)");
        return;
      }
    }
  } else {
    if (FLocalPortNumber != 0) BindSocket();
    if (!ApplyLinger()) return;
    // Any nonzero value turns an option on. -1 is used here for both keep-alive and address reuse.
    std::int32_t on = -1;
    if (WS(setsockopt)(FSocketHandle, plat::WS_SOL_SOCKET, plat::WS_SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                       sizeof on) == SOCKET_ERROR) {
      ReportWinsockError("setsockopt(SO_KEEPALIVE)");
      return;
    }
    if (WS(setsockopt)(FSocketHandle, plat::WS_SOL_SOCKET, plat::WS_SO_REUSEADDR,
                       reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
      ReportWinsockError("setsockopt(SO_REUSEADDR)");
      return;
    }
  }
  // Notifications are set up before connect, so the socket is non-blocking and the outcome of the
  // connect arrives later as an FD_CONNECT event.
  if (WS(WSAAsyncSelect)(FSocketHandle, FWindowHandle, WM_SOCKET_EVENT,
                         plat::FD_READ | plat::FD_WRITE | plat::FD_ACCEPT | plat::FD_CONNECT | plat::FD_CLOSE) ==
      SOCKET_ERROR) {
    ReportWinsockError("WSAAsyncSelect");
    return;
  }
  // Datagram sockets never call connect. They count as connected at once and the connected
  // callback runs with no error.
  if (FSocketType == plat::WS_SOCK_DGRAM) {
    ChangeState(wsConnected);
    DoSessionConnected(0);
    return;
  }
  int r = WS(connect)(FSocketHandle, SA(&FSockAddr), sizeof FSockAddr);
  // Both an immediate success and WSAEWOULDBLOCK leave the socket in wsConnecting, and the event
  // handler finishes the connect.
  if (r == 0 || WSAGetLastError() == plat::WSAEWOULDBLOCK) {
    ChangeState(wsConnecting);
    return;
  }
  FLastError = WSAGetLastError();
  ReportWinsockError("Connect");
}

void TCustomWSocket::Listen() {
  static const TOpenRules kRules = {
      {{&TCustomWSocket::FPortAssigned, "listen: port not assigned"},
       {&TCustomWSocket::FProtoAssigned, "listen: protocol not assigned"},
       {&TCustomWSocket::FAddrAssigned, "listen: address not assigned"}},
      true,
      false,
      "listen: ",
      "socket"};
  // Listen binds to FSockAddr itself, the resolved address and port, and never resolves or uses
  // the local port.
  if (!OpenNewHandle(kRules)) return;
  if (WS(bind)(FSocketHandle, SA(&FSockAddr), sizeof FSockAddr) == SOCKET_ERROR) {
    // Close the new socket before reporting: the report may raise, and the
    // handle must not be left behind.
    int code = WSAGetLastError();
    WS(closesocket)(FSocketHandle);
    FSocketHandle = INVALID_SOCKET;
    WSASetLastError(code);
    ReportWinsockError("Bind");
    return;
  }
  ChangeState(wsBound);
  // A datagram socket steps through wsListening to wsConnected, so state handlers see each step,
  // and then reports a session at once.
  if (FSocketType == plat::WS_SOCK_DGRAM) {
    ChangeState(wsListening);
    ChangeState(wsConnected);
    DoSessionConnected(0);
  } else {
    // A stream socket accepts up to 5 pending connections in its backlog.
    if (WS(listen)(FSocketHandle, 5) == SOCKET_ERROR) {
      ReportWinsockError("Listen");
      return;
    }
    ChangeState(wsListening);
  }
  // FD_CONNECT is left out of the mask because a listening socket never connects.
  if (WS(WSAAsyncSelect)(FSocketHandle, FWindowHandle, WM_SOCKET_EVENT,
                         plat::FD_READ | plat::FD_WRITE | plat::FD_ACCEPT | plat::FD_CLOSE) == SOCKET_ERROR)
    ReportWinsockError("WSAASyncSelect");
}

SOCKET TCustomWSocket::Accept() {
  if (FState != wsListening) {
    WSASetLastError(plat::WSAEINVAL);
    ReportWinsockError("not a listening socket");
    return INVALID_SOCKET;
  }
  int len = sizeof FSockAddr;
  // The accepted peer's address is written over FSockAddr, the same field Connect and Listen use
  // as their target.
  SOCKET h = WS(accept)(FSocketHandle, SA(&FSockAddr), &len);
  if (h == INVALID_SOCKET) {
    ReportWinsockError("Accept");
    return INVALID_SOCKET;
  }
  return h;
}

void TCustomWSocket::Pause() {
  FPaused = true;
  // A zero event mask stops all notifications to the window until Resume.
  WS(WSAAsyncSelect)(FSocketHandle, FWindowHandle, 0, 0);
}

void TCustomWSocket::Resume() {
  FPaused = false;
  // FD_ACCEPT is not in the restored mask.
  WS(WSAAsyncSelect)(FSocketHandle, FWindowHandle, WM_SOCKET_EVENT,
                     plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE);
}

void TCustomWSocket::Shutdown(int How) {
  // How is passed straight to shutdown. Close uses 1, which stops only the sending side.
  if (FSocketHandle != INVALID_SOCKET) WS(shutdown)(FSocketHandle, How);
}

void TCustomWSocket::Close() { InternalClose(true, 0); }

void TCustomWSocket::Abort() {
  CancelLookup();
  ClearSendQueue();
  // Only a connected TCP socket has its linger setting turned off and applied before the close,
  // which skips the shutdown.
  if (FState == wsConnected && FProtoNumber == plat::WS_IPPROTO_TCP) {
    FLingerOnOff = wsLingerOff;
    SetLingerOption();
  }
  InternalClose(false, 0);
}

void TCustomWSocket::InternalClose(bool DoShutdown, std::uint16_t Error) {
  // A missing handle in an open state is only brought back to closed with defaults, and no closed
  // event fires.
  if (FSocketHandle == INVALID_SOCKET) {
    if (FState != wsClosed) {
      ChangeState(wsClosed);
      AssignDefaults();
    }
    return;
  }
  if (FState == wsClosed) return;
  if (DoShutdown) Shutdown(1);
  SOCKET h = FSocketHandle;
  // The handle is cleared before the close loop, so code run by PumpMessages sees the socket as
  // already gone.
  FSocketHandle = INVALID_SOCKET;
  for (;;) {
    if (WS(closesocket)(h) == 0) break;
    FLastError = WSAGetLastError();
    // While the close would block, messages are pumped and the close is retried until it ends.
    if (FLastError == plat::WSAEWOULDBLOCK) {
      PumpMessages();
      continue;
    }
    // When Winsock is not initialised the handle is treated as already closed.
    if (FLastError == plat::WSANOTINITIALISED) break;
    ReportWinsockError("Disconnect (closesocket)");
    // On any other failure the state stays unchanged and no closed event fires.
    return;
  }
  ChangeState(wsClosed);
  // FClosedEventFired makes the closed callback run at most once, and only when a handler is set.
  if (!IsDestroying() && !FClosedEventFired && OnSessionClosed) {
    FClosedEventFired = true;
    DoSessionClosed(Error);
  }
  // Exceptions from resetting defaults are swallowed, so a close that already ran its callback
  // does not fail afterward.
  try {
    AssignDefaults();
  } catch (const std::exception&) {
  }
}

namespace {
// The waiting loops give up when nothing moved for this long.
constexpr std::int64_t kWaitIdleLimitMs = 60000;
}  // namespace

void TCustomWSocket::Flush() {
  std::int64_t lastProgress = plat::TickMs();
  // Counts bytes still queued as written minus consumed across all buffers. For example, two
  // buffers at 100/40 and 50/50 give 60.
  auto queued = [this] {
    std::int64_t n = 0;
    for (TBuffer* b : FSendQueue) n += b->WrittenCount - b->ConsumedCount;
    return n;
  };
  while (FSocketHandle != INVALID_SOCKET && FState == wsConnected && !FAllSent) {
    std::int64_t before = queued();
    TryToSend();
    if (FSocketHandle == INVALID_SOCKET || FAllSent) break;
    PumpMessages();
    // Only a shrinking queue counts as progress. A queue stuck at the same count for over 60000 ms
    // ends the wait with data still unsent.
    if (queued() < before) {
      lastProgress = plat::TickMs();
    } else {
      if (plat::TickMs() - lastProgress > kWaitIdleLimitMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void TCustomWSocket::ReadUntilClosed() {
  std::int64_t lastProgress = plat::TickMs();
  while (FSocketHandle != INVALID_SOCKET && FState != wsClosed) {
    PumpMessages();
    if (FSocketHandle == INVALID_SOCKET || FState == wsClosed) break;
    std::uint32_t n = 0;
    // FIONREAD reports how many bytes can be read now, and a failure ends the wait.
    if (WS(ioctlsocket)(FSocketHandle, plat::WS_FIONREAD, &n) == SOCKET_ERROR) break;
    if (n > 0) {
      std::int64_t before = FReadCount;
      // When no handler takes the data, up to 1024 bytes are read and thrown away. This still
      // counts as progress, so pending input cannot stall the loop.
      if (!DoDataAvailable(0)) {
        char discard[1024];
        RawRecv(discard, sizeof discard, 0);
        lastProgress = plat::TickMs();
      } else if (FReadCount != before) {
        lastProgress = plat::TickMs();
      }
      if (FSocketHandle == INVALID_SOCKET) break;
    } else {
      char dummy;
      if (RawRecv(&dummy, 0, 0) == 0 && FPaused) break;  // ended, and no close notification will come
      if (plat::TickMs() - lastProgress > kWaitIdleLimitMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (plat::TickMs() - lastProgress > kWaitIdleLimitMs) break;
  }
}

// ---- time values -------------------------------------------------------------------------------

bool TCustomWSocket::TimevalIsSet(const TTimeVal& Tv) { return Tv.tv_sec != 0 || Tv.tv_usec != 0; }

void TCustomWSocket::TimevalClear(TTimeVal& Tv) {
  Tv.tv_sec = 0;
  Tv.tv_usec = 0;
}

// Equal selects the test: true asks whether both fields match, and false asks whether either field
// differs.
bool TCustomWSocket::TimevalCompare(const TTimeVal& A, const TTimeVal& B, bool Equal) {
  bool same = A.tv_sec == B.tv_sec && A.tv_usec == B.tv_usec;
  return Equal ? same : !same;
}
