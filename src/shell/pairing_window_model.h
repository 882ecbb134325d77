#pragma once
// The pairing window's content without a toolkit: which code it shows, where it goes, how big
// the logo may be, and the logo cache the toolkit's image type is kept in.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zerva::shell {

// The code to show, trimmed; null (with the warning line) for an empty or blank code. A source
// other than "startup" is logged as a fallback open.
std::optional<std::string> pairing_window_code(const std::string& code, const std::string& source);

struct WindowOrigin {
    int x = 0;
    int y = 0;
};
// Centred on the screen; a screen smaller than the window puts it at the top-left corner.
WindowOrigin pairing_window_origin(int screen_width, int screen_height);

struct ImageSize {
    int width = 0;
    int height = 0;
};
// Shrinks (never enlarges) to fit within max × max keeping the proportions; each side >= 1.
ImageSize thumbnail_size(ImageSize size, int max_size);

// Thumbnails keyed by (resolved path, maximum size), each reused while its file's modification
// time is unchanged; lives for the process. `Image` is the toolkit's image type; a decoder
// that gives null means "no thumbnail" and is asked again next time.
template <typename Image>
class ThumbnailCache {
  public:
    using Decoder = std::function<std::optional<Image>(const std::filesystem::path&, int)>;
    explicit ThumbnailCache(Decoder decoder) : _decoder(std::move(decoder)) {}

    std::optional<Image> get(const std::optional<std::filesystem::path>& path, int max_size) {
        if (!path || path->empty()) {
            return std::nullopt;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*path, ec)) {
            return std::nullopt;
        }
        const auto resolved = std::filesystem::weakly_canonical(*path, ec);
        if (ec) {
            return std::nullopt;
        }
        const auto mtime = std::filesystem::last_write_time(resolved, ec);
        if (ec) {
            return std::nullopt;
        }
        const Key key{resolved.string(), max_size};
        std::lock_guard lock(_mutex);
        if (const auto it = _entries.find(key); it != _entries.end() && it->second.first == mtime) {
            return it->second.second;
        }
        ++_decodes;
        auto image = _decoder(resolved, max_size);
        if (image) {
            _entries[key] = {mtime, *image};
        }
        return image;
    }
    // How many times the decoder ran.
    int decode_count() const {
        std::lock_guard lock(_mutex);
        return _decodes;
    }

  private:
    using Key = std::pair<std::string, int>;
    Decoder _decoder;
    mutable std::mutex _mutex;
    std::map<Key, std::pair<std::filesystem::file_time_type, Image>> _entries;
    int _decodes = 0;
};

}  // namespace zerva::shell
