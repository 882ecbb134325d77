#pragma once
// Ending the process while daemon threads (poll loop, bridge, pairing window) may still be inside
// a blocking call. Returning from main or calling std::exit runs static destructors under them
// (loggers, the settings store, a service object), so the program ends through here instead.

namespace zerva::common {

// Flushes every named logger's outputs and the standard streams.
void flush_process_output();

// Flushes, then ends the process at once with `code` (std::_Exit): no destructor of a static
// or of an object still in use runs, and threads still working simply stop with the process.
[[noreturn]] void end_process(int code);

}  // namespace zerva::common
