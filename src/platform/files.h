#pragma once
// Files the runner writes whole: written atomically (temporary file in the same folder, flush,
// rename over), user-only on POSIX.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zerva::platform {

// Creates `dir` with its parents; the last component user-only (0700) on POSIX.
// Throws std::filesystem::filesystem_error on failure.
void create_private_dir(const std::filesystem::path& dir);

// Atomic, user-only (0600) write of the whole file. Throws on failure; the old file is untouched then.
void write_file_atomic(const std::filesystem::path& path, const std::string& content);

// Removes from `dir` the temporaries write_file_atomic leaves when the process dies between
// creating and renaming one (`.<name>.tmp-<8 hex digits>`, a copy of the file, secrets and all),
// when last written before `older_than`. Only regular files of that naming; no link is followed
// and no folder entered; a file that cannot be removed is skipped. Returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir,
                                    std::filesystem::file_time_type older_than);

// When this process started, as a file time: a temporary written before it is no write of this
// process still in flight.
std::filesystem::file_time_type process_start_file_time();

// The whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes; throws std::filesystem::filesystem_error (with the reason) when it
// cannot be read, for callers that log why.
std::string read_file_or_throw(const std::filesystem::path& path);

// The whole file as UTF-8 text; throws std::filesystem::filesystem_error when it cannot be read
// or its bytes are not UTF-8 (a text nobody can send on as JSON).
std::string read_utf8_file_or_throw(const std::filesystem::path& path);

// The platform's text line ending ("\r\n" on Windows, "\n" elsewhere), for files written as text.
const char* line_ending();

}  // namespace zerva::platform
