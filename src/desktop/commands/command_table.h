#pragma once

// The page's commands in their fixed order (each row's number is its place in the page's
// interface). Adding a command is its body and one row in command_table.cpp.

#include <span>

#include "desktop/commands/dispatcher.h"

namespace velmo::desktop::commands {

std::span<const Row> command_table();

}  // namespace velmo::desktop::commands
