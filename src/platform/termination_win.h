// Windows only: a stop request from inside the process, for callers that are no console (the
// service control manager's stop).
#pragma once
#ifdef _WIN32

namespace tilara {

// Wakes waitForTerminationSignal with SIGTERM, exactly as closing the console does.
void requestTermination();

}  // namespace tilara
#endif  // _WIN32
