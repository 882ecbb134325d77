#pragma once
// Process console handling.

namespace zerva::platform {

// Detaches the process from any console it was started with (Windows); nothing elsewhere.
void detach_console();

}  // namespace zerva::platform
