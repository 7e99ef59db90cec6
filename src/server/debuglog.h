// The debug log: debug.txt in the base folder, one line per call, only while it is switched on.
#pragma once

#include <string>
#include <string_view>

namespace tilara {

// Switched by the creation of a listener; read by every server thread.
void setDebugLogEnabled(bool enabled);
[[nodiscard]] bool debugLogEnabled();

// The folder that holds debug.txt (with its trailing separator). Set with the flag when a
// listener is created; tests point it at a temporary folder.
void setDebugLogFolder(const std::string& folder);

// Appends `message` and CR LF to debug.txt when the log is on. A line that cannot be written
// is dropped; it never stops the caller.
void writeDebugLog(std::string_view message);

}  // namespace tilara
