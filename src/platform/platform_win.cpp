// OS-specific services on Windows: executable folder, local clock, secure random bytes, the
// host's addresses, and Ctrl+C or a closed console for the headless program.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <shellapi.h>
// clang-format on

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/termination_win.h"
#include "platform/wintext.h"

namespace tilara {

std::string executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("cannot determine the executable's folder");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);  // truncated: long paths exceed MAX_PATH
  }
  std::string path = win::narrow(buf);
  std::replace(path.begin(), path.end(), '\\', '/');  // the separator all other code uses
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

void secureRandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::runtime_error("BCryptGenRandom failed");
    p += chunk;
    size -= chunk;
  }
}

namespace {

// Local time minus UTC, in minutes, as in effect now (Windows keeps it as a bias the other way).
int currentOffsetMinutes() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return static_cast<int>(-bias);
}

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

}  // namespace

TDateTime SystemClock::nowLocal() const {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks =
      (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const double utcSeconds = static_cast<double>(ticks - kFileTimeUnixEpoch) / 1e7;
  return kUnixEpochDateTime + (utcSeconds + currentOffsetMinutes() * 60.0) / 86400.0;
}

int SystemClock::utcOffsetMinutes() const {
  return currentOffsetMinutes();
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> result;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return result;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;  // needs a zone; useless in a URL
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      if (std::find(result.begin(), result.end(), text) == result.end()) result.emplace_back(text);
    }
  }
  return result;
}

std::string hostName() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  try {
    return win::narrow(std::wstring_view(name, size));
  } catch (const std::runtime_error&) {
    return {};
  }
}

// Windows sets no per-process limit on open handles that a program could raise.
std::tm localCalendarTime(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> result;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return result;
  for (int i = 1; i < count; ++i) result.push_back(win::narrow(list[i]));
  ::LocalFree(list);
  return result;
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    try {
      entries.push_back(win::narrow(text));
    } catch (const std::runtime_error&) {
      // An entry that is not valid UTF-16 cannot be one this program looks for.
    }
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

void setEnvironmentVariable(const std::string& name, const std::string& value) {
  // The C runtime's copy and the process's, which OpenSSL reads.
  (void)::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str());
}

long long raiseOpenFileLimit() {
  return -1;
}

int openFileCount() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
  return static_cast<int>(count);
}

namespace {

// What the console's control handler reports to the thread that waits. The handler is a plain
// function that Windows calls on a thread of its own with no context, so this one object is
// process-wide by necessity; it lives for the whole process.
struct TerminationState {
  std::mutex mutex;
  std::condition_variable arrived;
  int signal = 0;  // guarded by mutex; taken (reset to 0) by the waiter
};

TerminationState& terminationState() {
  static TerminationState state;
  return state;
}

void deliverTermination(int signal) {
  auto& state = terminationState();
  {
    std::lock_guard lock(state.mutex);
    state.signal = signal;
  }
  state.arrived.notify_all();
}

BOOL WINAPI onConsoleControl(DWORD event) {
  const bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  deliverTermination(closing ? SIGTERM : SIGINT);
  // For a closed console Windows ends the process as soon as this returns; waiting here gives
  // the main thread its few seconds to stop the server and return from main.
  if (closing) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void requestTermination() {
  deliverTermination(SIGTERM);
}

void blockTerminationSignals() {
  terminationState();
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int waitForTerminationSignal() {
  auto& state = terminationState();
  std::unique_lock lock(state.mutex);
  state.arrived.wait(lock, [&] { return state.signal != 0; });
  return std::exchange(state.signal, 0);
}

int waitForTerminationSignal(std::chrono::seconds bound) {
  auto& state = terminationState();
  std::unique_lock lock(state.mutex);
  if (!state.arrived.wait_for(lock, bound, [&] { return state.signal != 0; })) return 0;
  return std::exchange(state.signal, 0);
}

}  // namespace tilara
#endif  // _WIN32
