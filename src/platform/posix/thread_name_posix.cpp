#include <pthread.h>

#include "platform/thread_name.h"

namespace zerva::platform {

namespace {

// The kernel's limit: 16 bytes including the terminating zero; a longer name is refused whole.
constexpr std::size_t MAX_NAME_BYTES = 15;

std::string cut_to_limit(const std::string& name) {
    if (name.size() <= MAX_NAME_BYTES) {
        return name;
    }
    std::size_t end = MAX_NAME_BYTES;
    // Never split a UTF-8 sequence: step back over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return name.substr(0, end);
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    const std::string cut = cut_to_limit(name);
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace zerva::platform
