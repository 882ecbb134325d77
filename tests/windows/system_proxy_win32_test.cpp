// The user's proxy from Windows' Internet settings, checked on the Windows build (under wine
// here): set in the registry as Windows' settings page sets it, it carries a request for a
// non-loopback address when the environment names none; loopback still goes direct.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/http_session.h"
#include "platform/system_proxy.h"
#include "support/loopback_server.h"

namespace zerva::net {
namespace {

constexpr const wchar_t* INTERNET_SETTINGS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

constexpr const wchar_t* CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void append_dword(std::vector<BYTE>& out, DWORD v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xff));
    }
}

void append_text(std::vector<BYTE>& out, const std::string& text) {
    append_dword(out, static_cast<DWORD>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The record Windows' settings page keeps: a header (0x46, a counter, the "use a proxy" flag),
// then the proxy list, the bypass list and the set-up script address, each length-prefixed.
std::vector<BYTE> connection_settings(const std::string& server, const std::string& bypass) {
    std::vector<BYTE> out;
    append_dword(out, 0x46);
    append_dword(out, 1);
    append_dword(out, 0x1 | 0x2);  // direct where bypassed, else the proxy
    append_text(out, server);
    append_text(out, bypass);
    append_text(out, "");
    for (int i = 0; i < 8; ++i) {
        append_dword(out, 0);
    }
    return out;
}

// Sets the manual proxy of the current user (both the record and the older values) and puts
// the earlier values back at the end.
class UserProxySetting {
  public:
    UserProxySetting(const std::string& server, const std::string& bypass) {
        RegCreateKeyExW(HKEY_CURRENT_USER, INTERNET_SETTINGS, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &_key, nullptr);
        RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                        &_connections, nullptr);
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) {
            _saved.push_back(read(_key, name));
        }
        _saved_record = read(_connections, L"DefaultConnectionSettings");
        const DWORD enable = 1;
        RegSetValueExW(_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable),
                       sizeof(enable));
        write_text(L"ProxyServer", std::wstring(server.begin(), server.end()));
        write_text(L"ProxyOverride", std::wstring(bypass.begin(), bypass.end()));
        const auto record = connection_settings(server, bypass);
        RegSetValueExW(_connections, L"DefaultConnectionSettings", 0, REG_BINARY, record.data(),
                       static_cast<DWORD>(record.size()));
    }
    ~UserProxySetting() {
        const wchar_t* names[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};
        for (std::size_t i = 0; i < _saved.size(); ++i) {
            restore(_key, names[i], _saved[i]);
        }
        restore(_connections, L"DefaultConnectionSettings", _saved_record);
        RegCloseKey(_connections);
        RegCloseKey(_key);
    }
    UserProxySetting(const UserProxySetting&) = delete;
    UserProxySetting& operator=(const UserProxySetting&) = delete;

  private:
    struct Value {
        DWORD type;
        std::vector<BYTE> data;
    };
    static std::optional<Value> read(HKEY key, const wchar_t* name) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        Value v{type, std::vector<BYTE>(size)};
        RegQueryValueExW(key, name, nullptr, &type, v.data.data(), &size);
        return v;
    }
    static void restore(HKEY key, const wchar_t* name, const std::optional<Value>& saved) {
        if (saved) {
            RegSetValueExW(key, name, 0, saved->type, saved->data.data(),
                           static_cast<DWORD>(saved->data.size()));
        } else {
            RegDeleteValueW(key, name);
        }
    }
    void write_text(const wchar_t* name, const std::wstring& text) const {
        RegSetValueExW(_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    HKEY _key = nullptr;
    HKEY _connections = nullptr;
    std::vector<std::optional<Value>> _saved;
    std::optional<Value> _saved_record;
};

// A loopback server that answers every request with the target it was asked for.
class EchoTarget {
  public:
    explicit EchoTarget(const char* who) {
        _server.http().Get(".*", [this, who](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            res.set_content(std::string(who) + " " + req.target, "text/plain");
        });
        _server.start();
    }
    int port() const { return _server.port(); }
    std::atomic<int> requests{0};

  private:
    testing::LoopbackServer _server;
};

// No proxy named by the environment for the test's span (it would win over the settings).
class NoEnvironmentProxy {
  public:
    NoEnvironmentProxy() {
        for (const char* name : NAMES) {
            const char* value = std::getenv(name);
            _saved.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            _putenv_s(name, "");
        }
    }
    ~NoEnvironmentProxy() {
        for (std::size_t i = 0; i < _saved.size(); ++i) {
            _putenv_s(NAMES[i], _saved[i] ? _saved[i]->c_str() : "");
        }
    }
    NoEnvironmentProxy(const NoEnvironmentProxy&) = delete;
    NoEnvironmentProxy& operator=(const NoEnvironmentProxy&) = delete;

  private:
    static constexpr const char* NAMES[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                            "ALL_PROXY"};
    std::vector<std::optional<std::string>> _saved;
};

TEST(WindowsUserProxy, CarriesRequestsForOtherHostsAndNeverLoopback) {
    NoEnvironmentProxy no_environment;
    EchoTarget proxy("proxy");
    EchoTarget direct("direct");
    UserProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()), "*.bypassed.invalid;<local>");
    ASSERT_EQ(platform::system_proxy_for("http", "zerva-proxy-check.invalid"),
              "http://127.0.0.1:" + std::to_string(proxy.port()));

    HttpSession session;
    HttpRequest through;
    through.url = "http://zerva-proxy-check.invalid/ping";
    const auto reply = session.request(through);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "proxy http://zerva-proxy-check.invalid/ping");

    const int before = proxy.requests.load();
    HttpRequest local;
    local.url = "http://127.0.0.1:" + std::to_string(direct.port()) + "/here";
    EXPECT_EQ(session.request(local).body, "direct /here");
    EXPECT_EQ(proxy.requests.load(), before);
    // The settings' bypass list is kept (no request: a direct one would look the name up).
    EXPECT_EQ(platform::system_proxy_for("https", "api.bypassed.invalid"), std::nullopt);
    EXPECT_EQ(platform::system_proxy_for("https", "intranet"), std::nullopt);
}

TEST(WindowsUserProxy, WithoutASettingRequestsGoDirect) {
    EXPECT_EQ(platform::system_proxy_for("https", "api-testnet.bybit.com"), std::nullopt);
}

}  // namespace
}  // namespace zerva::net
