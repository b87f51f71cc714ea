// The few socket, poll and temporary-file calls the test servers and fixtures make, in one form
// for POSIX and Winsock, so that the same servers run in the Linux and the Windows test builds.
// A socket is an int on both: Winsock's handles are small kernel handles, and the tests keep
// them in the same fields as POSIX descriptors. ::poll and pollfd are Winsock's WSAPoll there.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <mutex>
#include <unordered_set>
#endif

#ifdef _WIN32
// WSAPoll under the POSIX name; it takes sockets only, which is all the tests poll.
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
  return WSAPoll(fds, count, timeout_ms);
}
#endif

namespace mv::test {

#ifdef _WIN32
constexpr int kSendFlags = 0;  // Winsock raises no signal for a write to a closed peer
constexpr int kShutWrite = SD_SEND;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
#endif

// True under wine, whose limits some tests meet (each says which in its skip message).
inline bool running_on_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Starts Winsock for the tests' own sockets (the library starts it separately for its own).
inline void sock_startup() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

// The last socket call's error as an errno value: EAGAIN/EWOULDBLOCK, EINTR and ECONNRESET are
// what the servers tell apart; on Winsock anything else is returned as it is.
inline int sock_errno() {
#ifdef _WIN32
  int e = WSAGetLastError();
  switch (e) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNRESET:
    case WSAECONNABORTED: return ECONNRESET;
    default: return e;
  }
#else
  return errno;
#endif
}

// A poll entry for fd (Winsock's pollfd holds a SOCKET).
inline pollfd poll_entry(int fd, short events) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = events;
  return p;
}

inline bool sock_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

#ifdef _WIN32
// Winsock cannot say whether a socket is non-blocking, and a send that must not wait switches the
// mode for itself: the sockets made non-blocking are remembered so that it switches back to
// the right mode.
struct NonblockingSockets {
  std::mutex lock;
  std::unordered_set<int> fds;
};
inline NonblockingSockets& nonblocking_sockets() {
  static NonblockingSockets sockets;
  return sockets;
}
inline bool sock_is_nonblocking(int fd) {
  NonblockingSockets& n = nonblocking_sockets();
  std::lock_guard<std::mutex> hold(n.lock);
  return n.fds.count(fd) != 0;
}
#endif

inline int sock_close(int fd) {
#ifdef _WIN32
  {
    NonblockingSockets& n = nonblocking_sockets();
    std::lock_guard<std::mutex> hold(n.lock);
    n.fds.erase(fd);
  }
  return closesocket(static_cast<SOCKET>(fd));
#else
  return ::close(fd);
#endif
}

inline int sock_setopt(int fd, int level, int name, const void* value, int len) {
#ifdef _WIN32
  return setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), len);
#else
  return setsockopt(fd, level, name, value, static_cast<socklen_t>(len));
#endif
}

inline void sock_set_nonblocking(int fd) {
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
  NonblockingSockets& n = nonblocking_sockets();
  std::lock_guard<std::mutex> hold(n.lock);
  n.fds.insert(fd);
#else
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
}

// One send that never blocks, whatever fd's mode: -1 with a would-block error when there is no
// room.
inline long sock_send_nowait(int fd, const char* bytes, size_t n) {
#ifdef _WIN32
  // Winsock has no per-call flag for it: a blocking socket is non-blocking for this one call.
  if (sock_is_nonblocking(fd)) return send(static_cast<SOCKET>(fd), bytes, static_cast<int>(n), 0);
  u_long on = 1;
  u_long off = 0;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
  int w = send(static_cast<SOCKET>(fd), bytes, static_cast<int>(n), 0);
  int error = WSAGetLastError();
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &off);
  WSASetLastError(error);
  return w;
#else
  return static_cast<long>(::send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT));
#endif
}

// A new TCP socket of family that child processes do not inherit; -1 on failure.
inline int sock_open(int family) {
  sock_startup();
#ifdef _WIN32
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// Accepts one connection, non-blocking when asked; -1 when none was waiting or on failure.
inline int sock_accept(int listen_fd, bool nonblocking) {
#ifdef _WIN32
  SOCKET s = accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  int fd = static_cast<int>(s);
  // An accepted Winsock socket inherits the listener's blocking mode, which is blocking.
  if (nonblocking) sock_set_nonblocking(fd);
  return fd;
#else
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
#endif
}

// Blocking reads and writes on fd give up after seconds.
inline void sock_set_io_timeouts(int fd, int seconds) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  sock_setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
  sock_setopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms);
#else
  timeval tv{seconds, 0};
  sock_setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock_setopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

// Two connected sockets (a wake-up channel that poll can watch: Winsock polls no pipes);
// false on failure. POSIX gets a socketpair, Winsock a loopback TCP connection.
inline bool sock_pair(int out[2]) {
#ifdef _WIN32
  int listener = sock_open(AF_INET);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  int client = -1;
  int server = -1;
  if (bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(static_cast<SOCKET>(listener), 1) == 0 &&
      getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    client = sock_open(AF_INET);
    if (client >= 0 &&
        connect(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      server = sock_accept(listener, false);
    }
  }
  sock_close(listener);
  if (server < 0) {
    if (client >= 0) sock_close(client);
    return false;
  }
  out[0] = server;
  out[1] = client;
  return true;
#else
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0;
#endif
}

// The folder for temporary files, without a trailing separator.
inline std::string temp_folder() {
#ifdef _WIN32
  char buf[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buf, buf);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string dir(buf, n);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
#else
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
#endif
}

// Creates a new, empty folder named prefix followed by a unique suffix in the temporary folder;
// its path, or "" on failure.
inline std::string make_temp_dir(const std::string& prefix) {
#ifdef _WIN32
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string path = temp_folder() + "\\" + prefix + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
    if (_mkdir(path.c_str()) == 0) return path;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
#else
  std::string pattern = temp_folder() + "/" + prefix + "XXXXXX";
  return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
#endif
}

// Creates a new, empty file the same way; its path, or "" on failure.
inline std::string make_temp_file(const std::string& prefix) {
#ifdef _WIN32
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string path = temp_folder() + "\\" + prefix + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return path;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return std::string();
  }
  return std::string();
#else
  std::string pattern = temp_folder() + "/" + prefix + "XXXXXX";
  int fd = mkstemp(&pattern[0]);
  if (fd < 0) return std::string();
  ::close(fd);
  return pattern;
#endif
}

// Sets (or, with null, removes) an environment variable of this process.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

}  // namespace mv::test
