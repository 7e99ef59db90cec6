// Starting, stopping and reaping the server on Windows: CreateProcessW with a console and a
// process group of its own, so that Ctrl+Break reaches the server alone, and TerminateProcess
// for a kill.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "support/childserver.h"

namespace tilara::test {

namespace {

struct CloseHandleOf {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
// A handle closed with the object.
using Handle = std::unique_ptr<void, CloseHandleOf>;

std::system_error lastError(const char* what) {
  return {static_cast<int>(::GetLastError()), std::system_category(), what};
}

// A file for the child's standard output or error, appended to; inheritable.
Handle inheritableFile(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE handle =
      ::CreateFileW(file.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw lastError("CreateFileW");
  return Handle(handle);
}

}  // namespace

void ChildServer::start(const StartOptions&) {
  if (running()) throw std::logic_error("the server runs already");
  const std::filesystem::path program = dir.path("app/tilara-server.exe");
  const Handle out = inheritableFile(dir.path("stdout.txt"), FILE_APPEND_DATA, OPEN_ALWAYS);
  const Handle err = inheritableFile(dir.path("stderr.txt"), FILE_APPEND_DATA, OPEN_ALWAYS);
  const Handle in = inheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  // Only these three are inheritable: every socket and file of the test is made without.
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  const std::wstring root = program.root_path().wstring();
  ::AllocConsole();  // the console the server shares with this process, when it has none yet
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        root.c_str(), &startup, &process)) {
    throw lastError("CreateProcessW");
  }
  ::CloseHandle(process.hThread);
  pid_ = static_cast<pid_t>(process.dwProcessId);
  process_ = process.hProcess;
  ended_ = false;
  exitCode_ = -1;
}

void ChildServer::requestStop() const {
  if (ended_) return;
  // Ctrl+Break reaches the processes of the server's group (the server alone) on the console it
  // shares with this process. Wine does not pass it on: see the Windows list in
  // tests/CMakeLists.txt.
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

void ChildServer::kill() const {
  if (!ended_) ::TerminateProcess(process_, kKilledExitCode);
}

bool ChildServer::running() {
  if (ended_) return false;
  if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  exitCode_ = ::GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
  ::CloseHandle(std::exchange(process_, nullptr));
  ended_ = true;
  return false;
}

}  // namespace tilara::test
