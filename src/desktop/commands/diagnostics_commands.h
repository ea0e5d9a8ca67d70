#pragma once

// The diagnostics command: a health report of the installation in ten lines.

#include <string>
#include <vector>

#include "core/error.h"

namespace velmo::desktop {

class AppState;
class Context;

// Ten lines in a fixed order, each beginning with "✓ " (fine or informative) or "⚠ " (needs
// attention): the data, isolated Codex and runtime folders, the runtime release, the background
// service, the runtime's account, the hub session, the Codex Desktop bridge, and the key applied
// to the isolated and to the user's Codex home. Only the two Codex homes' paths can fail it;
// every query answers a line. Changes nothing and takes no lock.
Result<std::vector<std::string>> run_diagnostics(Context& ctx, AppState& state);

}  // namespace velmo::desktop
