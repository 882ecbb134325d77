#pragma once
// The commands this runner took on lately and how each ended, kept in a small file of the
// configuration folder, so that a command the backend delivers again (its acknowledgement was
// lost, or the runner restarted) is answered with the outcome it had instead of being run twice.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace zerva::runner {

inline constexpr const char* RECENT_COMMANDS_FILE_NAME = "recent_commands.json";
// Far more than the backend ever has in flight for one device.
inline constexpr std::size_t RECENT_COMMANDS_CAPACITY = 256;

struct CommandRecord {
    // running: taken on and not known to have ended (the runner stopped in the middle).
    enum class State { running, succeeded, failed };
    std::string id;
    State state = State::running;
    std::optional<std::string> error;  // the failed acknowledgement's message
};

// Poll thread only. Reads the file at its first use; every change rewrites it atomically.
class RecentCommands {
  public:
    explicit RecentCommands(std::filesystem::path file, std::size_t capacity = RECENT_COMMANDS_CAPACITY);

    std::optional<CommandRecord> find(const std::string& id);
    // Replaces the id's record or adds it as the newest, forgetting the oldest beyond the
    // capacity. A file that cannot be written is logged; the memory still holds the record.
    void remember(const CommandRecord& record);

  private:
    void load_once();
    void save() const;
    // The id as stored: long ids (outside input) by a digest, so the file stays small.
    static std::string key_of(const std::string& id);

    std::filesystem::path _file;
    std::size_t _capacity;
    bool _loaded = false;
    std::deque<CommandRecord> _records;  // oldest first; ids as stored
};

}  // namespace zerva::runner
