// The headless server as a Windows service: registered with the service control manager to start
// at boot as LocalSystem, run by the manager's dispatcher, and stopped by it exactly as Ctrl+C
// stops the console program.
#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on

#include <memory>
#include <string>
#include <type_traits>

#include "cli/service.h"
#include "platform/termination_win.h"
#include "platform/wintext.h"

namespace tilara {
namespace {

// The key by which install creates the service, remove opens it and serviceMain registers its
// control handler. The messages spell the same name by hand, as in "sc start Tilara", so a change
// must reach them too, and a service installed under the old name would no longer be found by
// remove.
constexpr wchar_t kServiceName[] = L"Tilara";
constexpr wchar_t kDisplayName[] = L"Тилара";
constexpr wchar_t kDescription[] = L"Сервер чата и видеозвонков для локальной сети";
// Serves both sides of a stop: the running service gives it to the manager as its wait hint, and
// stopAndWait polls for this long before giving up.
constexpr DWORD kStopWaitMs = 30000;

// Fits handles to the manager as well as to a service, since Windows closes both with the same
// call. A unique_ptr skips its deleter for null, so a failed open needs no special care.
struct CloseServiceHandleDeleter {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseServiceHandleDeleter>;

std::string lastErrorText() {
  return win::errorText(::GetLastError());
}

// What the dispatcher's thread and the control handler share while the service runs. The
// dispatcher calls serviceMain with no context of ours, so this one object is process-wide by
// necessity; only `service run` uses it.
struct ServiceState {
  // Set by runService before the dispatcher starts, because serviceMain has no other way to
  // receive it.
  int (*serve)() = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Kept between reports: fields that report() does not set stay zero, so the exit code reads as
  // success until a failure is recorded.
  SERVICE_STATUS status{};
  // Written by serviceMain when the server returns, then read by report() for the final state and
  // by runService once the dispatcher has returned.
  int exitCode = 0;
};

ServiceState& serviceState() {
  static ServiceState state;
  return state;
}

void report(ServiceState& state, DWORD currentState, DWORD waitHintMs = 0) {
  state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  state.status.dwCurrentState = currentState;
  // A stop is accepted only while running. Once STOP_PENDING is reported the mask is 0, so the
  // manager sends no second stop during the shutdown.
  state.status.dwControlsAccepted =
      currentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  state.status.dwWaitHint = waitHintMs;
  // The manager looks at the service's own code only when the Win32 code is
  // ERROR_SERVICE_SPECIFIC_ERROR. If the server returns 1, the pair becomes that constant and 1;
  // if it returns 0, both fields stay 0, a normal stop.
  if (currentState == SERVICE_STOPPED && state.exitCode != 0) {
    state.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    state.status.dwServiceSpecificExitCode = static_cast<DWORD>(state.exitCode);
  }
  ::SetServiceStatus(state.handle, &state.status);
}

// Runs on the dispatcher's thread while serviceMain's thread is inside serve(), so it only asks
// for the stop and returns without waiting for it.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& state = *static_cast<ServiceState*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the request: the other way round, the server could finish first and its
      // SERVICE_STOPPED be followed by a stale SERVICE_STOP_PENDING.
      report(state, SERVICE_STOP_PENDING, kStopWaitMs);
      requestTermination();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  auto& state = serviceState();
  state.handle = ::RegisterServiceCtrlHandlerExW(kServiceName, onControl, &state);
  if (state.handle == nullptr) return;
  // The server listens within moments of its start; a failed start ends the service at once with
  // the program's exit code.
  report(state, SERVICE_RUNNING);
  // Blocks for the whole life of the service. The result must be stored before SERVICE_STOPPED is
  // reported, because report() takes the exit code from the state.
  state.exitCode = state.serve();
  report(state, SERVICE_STOPPED);
}

int runService(int (*serve)(), std::ostream& err) {
  serviceState().serve = serve;
  // The table wants a pointer to mutable text, hence a copy of the constant; it lives until the
  // dispatcher returns.
  std::wstring name = kServiceName;
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks this thread until the service has stopped. It fails at once when the program was
  // started from a console instead of by the service manager.
  if (!::StartServiceCtrlDispatcherW(table)) {
    err << "tilara-server: service run запускает только диспетчер служб Windows ("
        << lastErrorText() << ")\n";
    return 1;
  }
  return serviceState().exitCode;
}

// Returns null after printing the reason, so callers need only return their exit code.
ServiceHandle openManager(DWORD access, std::ostream& err) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) {
    err << "tilara-server: нет доступа к диспетчеру служб (" << lastErrorText()
        << "); запустите команду от имени администратора\n";
  }
  return manager;
}

int installService(std::ostream& out, std::ostream& err) {
  std::wstring program(32768, L'\0');
  // The call returns the length without the terminating null, so the resize trims the buffer to
  // the path; a failure returns 0 and leaves it empty.
  program.resize(::GetModuleFileNameW(nullptr, program.data(), DWORD(program.size())));
  if (program.empty()) {
    err << "tilara-server: не удалось узнать путь программы (" << lastErrorText() << ")\n";
    return 1;
  }
  const ServiceHandle manager = openManager(SC_MANAGER_CREATE_SERVICE, err);
  if (!manager) return 1;
  // The quotes keep a path with blanks, such as one under "Program Files", in one piece. The words
  // after it bring the started process through serviceCommand to runService.
  const std::wstring command = L"\"" + program + L"\" service run";
  // No account named: the service runs as LocalSystem.
  const ServiceHandle service(
      ::CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_EXISTS) {
      err << "tilara-server: служба Tilara уже установлена; сначала: tilara-server service "
             "remove\n";
    } else {
      err << "tilara-server: не удалось установить службу (" << lastErrorText() << ")\n";
    }
    return 1;
  }
  // The structure takes a pointer to mutable text. The handle may change the description because
  // it was created with SERVICE_CHANGE_CONFIG.
  std::wstring description = kDescription;
  SERVICE_DESCRIPTIONW info{description.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
  out << "Служба Tilara установлена: " << win::narrow(command)
      << "\nОна запускается при загрузке Windows; запустить сейчас: sc start Tilara\n";
  return 0;
}

// Stops the service when it runs; false when it is still running after kStopWaitMs.
bool stopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service, &status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  ::ControlService(service, SERVICE_CONTROL_STOP, &status);
  // Up to 120 polls, 250 ms apart. The result of the stop request is not needed: a service that
  // was already stopping is noticed here as well.
  for (DWORD waited = 0; waited < kStopWaitMs; waited += 250) {
    if (!::QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    ::Sleep(250);
  }
  return false;
}

int removeService(std::ostream& out, std::ostream& err) {
  const ServiceHandle manager = openManager(SC_MANAGER_CONNECT, err);
  if (!manager) return 1;
  // One right for each later step: DELETE for DeleteService, SERVICE_STOP for the stop request and
  // SERVICE_QUERY_STATUS for the polling.
  const ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      err << "tilara-server: служба Tilara не установлена\n";
    } else {
      err << "tilara-server: нет доступа к службе Tilara (" << lastErrorText() << ")\n";
    }
    return 1;
  }
  // Not a reason to give up: DeleteService marks a running service for deletion, and Windows drops
  // it once it has stopped and its handles are closed.
  if (!stopAndWait(service.get())) {
    err << "tilara-server: служба Tilara не остановилась; она будет удалена после остановки\n";
  }
  if (!::DeleteService(service.get())) {
    err << "tilara-server: не удалось удалить службу (" << lastErrorText() << ")\n";
    return 1;
  }
  out << "Служба Tilara удалена. Папка с данными не тронута.\n";
  return 0;
}

}  // namespace

int serviceCommand(const std::vector<std::string>& arguments, int (*serve)(), std::ostream& out,
                   std::ostream& err) {
  // Exactly one word is expected; none or several become an empty command, which matches no branch
  // and ends in the usage message with code 2.
  const std::string command = arguments.size() == 1 ? arguments.front() : "";
  if (command == "install") return installService(out, err);
  if (command == "remove") return removeService(out, err);
  if (command == "run") return runService(serve, err);
  err << "tilara-server: используйте service install | remove | run\n";
  return 2;
}

}  // namespace tilara
#endif  // _WIN32
