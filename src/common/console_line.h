#pragma once
// Diagnostic lines that go to standard output instead of the log: the runner's token warnings,
// the bridge's request lines, the sandbox's announcements.

#include <string_view>

namespace zerva::common {

// The line and a newline on std::cout, flushed at once: a reader of the pipe waits for each
// line, and a line must not sit in a buffer when the process ends.
void console_line(std::string_view line);

}  // namespace zerva::common
