#include <system_error>

#include "common/text_forms.h"
#include "platform/files.h"

namespace zerva::platform {

std::string read_utf8_file_or_throw(const std::filesystem::path& path) {
    std::string text = read_file_or_throw(path);
    if (!common::is_valid_utf8(text)) {
        throw std::filesystem::filesystem_error("decode UTF-8", path,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

}  // namespace zerva::platform
