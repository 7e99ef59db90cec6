// The window's server: the start and stop path that the headless program uses too.
#pragma once

#include <memory>

#include "app/windowcontroller.h"

namespace tilara {

// A TWindowServer over TServerControl for `app`, which must outlive it.
[[nodiscard]] std::unique_ptr<TWindowServer> makeWindowServer(TChatApp& app);

}  // namespace tilara
