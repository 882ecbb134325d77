#include "net/request_once.h"

namespace zerva::net {

bool is_replay_safe(const std::string& method) {
    return method == "GET" || method == "HEAD";
}

void SendOnceGuard::attach(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &SendOnceGuard::on_prereq);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
}

int SendOnceGuard::on_prereq(void* self, char*, char*, int, int) {
    auto* guard = static_cast<SendOnceGuard*>(self);
    if (guard->_sends > 0 && !guard->_reply_seen && guard->_forbid_resend) {
        guard->_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++guard->_sends;
    guard->_reply_seen = false;
    return CURL_PREREQFUNC_OK;
}

}  // namespace zerva::net
