#pragma once

#include <optional>
#include <string>

#include "service/status_server.h"

namespace rodirazid {

// Asks the health endpoint at `address` for /status (rodirazid --status). The JSON text on
// success; otherwise empty, with `error` saying why. Waits at most a few seconds.
std::optional<std::string> FetchStatus(const ListenAddress& address, std::string& error);

}  // namespace rodirazid
