#include "runner/config_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/deploy_config.h"
#include "common/settings.h"
#include "runner/runner_service.h"
#include "support/capture_sink.h"
#include "support/env_template_text.h"
#include "support/runner_probe.h"
#include "support/settings_guard.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace zerva::runner {
namespace {

namespace fs = std::filesystem;

const char* const KEYS[] = {"DEVICE_ID",        "RUNNER_ID",     "BYBIT_API_KEY",
                            "BYBIT_API_SECRET", "SUPABASE_URL",  "SUPABASE_ANON_KEY",
                            "ZT_FLOAT",         "ZT_RELOAD_NEW", "ZT_RELOAD_REMOVED"};

using testing::slurp;

void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

const std::regex UUID_FORM("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Each test gets its own application-data base and home folder, and the keys it touches are
// put back to their previous state afterwards.
class ConfigIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _root = _tmp.path();
        fs::create_directories(_root / "appdata");
        fs::create_directories(_root / "home");
        for (const char* k : KEYS) {
            _settings.erase(k);
        }
    }
    std::unique_ptr<RunnerService> make_service(const std::optional<std::string>& host = std::nullopt) {
        RunnerServiceOptions o;
        o.config_base = _root / "appdata";
        o.home_dir = _root / "home";
        auto svc = std::make_unique<RunnerService>(o);
        probe(svc)._host_name_override = host;
        return svc;
    }
    fs::path config_dir() const { return _root / "appdata" / "ZervaRunner"; }

    testing::TempDir _tmp;
    fs::path _root;
    testing::SettingsGuard _settings;
};

TEST(CleanHostName, KeepsLettersDigitsUnderscoreAndDash) {
    const std::pair<const char*, const char*> cases[] = {
        {"Office PC #2", "Office-PC-2"},
        {"  DESKTOP-AB12  ", "DESKTOP-AB12"},
        {"my_host.local", "my_host-local"},
        {"--a  --  b--", "a-b"},
        {"###", ""},
        {"  ", ""},
        {"caf\xC3\xA9", "caf"},
        {"a\xC3\xA9z", "a-z"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(_clean_host_name(in), out) << in;
        EXPECT_EQ(_device_id_from_host_name(in), *out ? std::string("pc-") + out : std::string()) << in;
    }
}

TEST_F(ConfigIdentityTest, DeviceIdFirstMatchWins) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> file;  // content of device_id.txt before the call
        std::string host;
        std::string expected;       // "dev-" alone: a new uuid id
        std::string expected_file;  // after the call; "=" means the id itself
        const char* log;            // INFO line expected, or null
        const char* source;
    };
    const Case cases[] = {
        {"env wins, not stored", std::string("  env-id  "), std::nullopt, "host", "env-id", "", nullptr,
         "env"},
        {"blank env ignored", std::string("   "), std::string(" stored-id \n"), "host", "stored-id",
         " stored-id \n", nullptr, "file"},
        {"blank file rewritten from host", std::nullopt, std::string("  \n"), "Office PC #2",
         "pc-Office-PC-2", "=", "Creato nuovo device_id da hostname: ", "file"},
        {"no file, host name", std::nullopt, std::nullopt, "build-box", "pc-build-box", "=",
         "Creato nuovo device_id da hostname: ", "file"},
        {"host of disallowed characters", std::nullopt, std::nullopt, "#@! .", "dev-", "=",
         "Creato nuovo device_id da uuid: ", "file"},
        {"no host name", std::nullopt, std::nullopt, "   ", "dev-", "=",
         "Creato nuovo device_id da uuid: ", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_dir());
        if (c.env) {
            common::settings().set("DEVICE_ID", *c.env);
        } else {
            common::settings().erase("DEVICE_ID");
        }
        if (c.file) {
            fs::create_directories(config_dir());
            spit(config_dir() / "device_id.txt", *c.file);
        }
        zerva::testing::ScopedCapture capture;
        auto svc = make_service(c.host);
        const std::string id = probe(svc)._get_or_create_device_id();
        if (c.expected == "dev-") {
            ASSERT_EQ(id.rfind("dev-", 0), 0U) << id;
            EXPECT_TRUE(std::regex_match(id.substr(4), UUID_FORM)) << id;
        } else {
            EXPECT_EQ(id, c.expected);
        }
        const auto file = config_dir() / "device_id.txt";
        if (c.expected_file.empty()) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(slurp(file), c.expected_file == "=" ? id : c.expected_file);
        }
        if (c.log) {
            EXPECT_EQ(capture->matching(c.log), std::vector<std::string>{c.log + id});
        } else {
            EXPECT_TRUE(capture->lines().empty());
        }
        EXPECT_EQ(probe(svc)._device_id_source(id), c.source);
    }
}

TEST_F(ConfigIdentityTest, DeviceIdSourceLabels) {
    auto svc = make_service("box");
    EXPECT_EQ(probe(svc)._device_id_source("pc-box"), "hostname");
    EXPECT_EQ(probe(svc)._device_id_source("dev-1234"), "uuid");
    EXPECT_EQ(probe(svc)._device_id_source("custom"), "unknown");
    fs::create_directories(config_dir());
    spit(config_dir() / "device_id.txt", "other-id");
    EXPECT_EQ(probe(svc)._device_id_source("pc-box"), "hostname");
    EXPECT_EQ(probe(svc)._device_id_source("other-id"), "file");
    auto no_host = make_service("");
    EXPECT_EQ(probe(no_host)._device_id_source("pc-box"), "unknown");
    common::settings().set("DEVICE_ID", "x");
    EXPECT_EQ(probe(no_host)._device_id_source("whatever"), "env");
}

TEST_F(ConfigIdentityTest, DeviceIdSurvivesUnwritableAndUnreadableFiles) {
    // The configuration directory's place is taken by a file: nothing can be stored.
    spit(config_dir(), "not a folder");
    zerva::testing::ScopedCapture capture;
    auto svc = make_service("Office PC #2");
    const std::string id = probe(svc)._get_or_create_device_id();
    EXPECT_EQ(id.rfind("dev-", 0), 0U) << "a host-name id that was not saved is dropped: " << id;
    EXPECT_EQ(capture->matching("Impossibile salvare device_id: ").size(), 2U);
    EXPECT_TRUE(capture->matching("Creato nuovo device_id").empty());
    EXPECT_NE(probe(svc)._get_or_create_device_id(), id) << "an unsaved id is new each time";

    fs::remove(config_dir());
    fs::create_directories(config_dir() / "device_id.txt");  // a folder where the file should be
    capture->reset();
    const std::string id2 = probe(make_service("box"))._get_or_create_device_id();
    EXPECT_EQ(capture->matching("Errore lettura device_id.txt: ").size(), 1U);
    EXPECT_EQ(id2.rfind("dev-", 0), 0U);
}

TEST_F(ConfigIdentityTest, IdentityFilesThatAreNotUtf8CountAsUnreadable) {
    fs::create_directories(config_dir());
    const auto device_file = config_dir() / "device_id.txt";
    const auto runner_file = _root / "home" / ".zerva_runner_id";
    spit(device_file, "pc-Jos\xE9");
    spit(runner_file, "runner-\xFF");
    zerva::testing::ScopedCapture capture;
    auto svc = make_service("box");
    EXPECT_EQ(probe(svc)._device_id_source("pc-Jos\xE9"), "hostname") << "an undecodable file is no source";

    EXPECT_EQ(probe(svc)._get_or_create_device_id(), "pc-box");
    EXPECT_EQ(capture->matching("Errore lettura device_id.txt: ").size(), 1U);
    EXPECT_EQ(slurp(device_file), "pc-box") << "the derived id replaces the undecodable one";

    const std::string runner_id = probe(svc)._get_or_create_runner_id();
    EXPECT_TRUE(std::regex_match(runner_id, UUID_FORM)) << runner_id;
    EXPECT_EQ(capture->matching("Errore lettura runner_id da file: ").size(), 1U);
    EXPECT_EQ(slurp(runner_file), runner_id);
}

TEST_F(ConfigIdentityTest, GetDeviceIdDerivesOnceAndKeepsIt) {
    auto svc = make_service("first-host");
    EXPECT_EQ(svc->get_device_id(), "pc-first-host");
    common::settings().set("DEVICE_ID", "changed-later");
    EXPECT_EQ(svc->get_device_id(), "pc-first-host");
    EXPECT_EQ(probe(svc)._device_id, "pc-first-host");
    // A new service object sees the override.
    EXPECT_EQ(make_service("first-host")->get_device_id(), "changed-later");
}

TEST_F(ConfigIdentityTest, RunnerIdFromEnvFileOrNew) {
    const auto file = _root / "home" / ".zerva_runner_id";
    auto svc = make_service();

    common::settings().set("RUNNER_ID", " env-runner ");
    EXPECT_EQ(probe(svc)._get_or_create_runner_id(), "env-runner");
    EXPECT_FALSE(fs::exists(file));

    common::settings().set("RUNNER_ID", "  ");
    spit(file, "\n file-runner \n");
    EXPECT_EQ(probe(svc)._get_or_create_runner_id(), "file-runner");

    spit(file, "   ");
    zerva::testing::ScopedCapture capture;
    const std::string fresh = probe(svc)._get_or_create_runner_id();
    EXPECT_TRUE(std::regex_match(fresh, UUID_FORM)) << fresh;
    EXPECT_EQ(slurp(file), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    EXPECT_EQ(capture->matching("Creato nuovo runner_id: "),
              std::vector<std::string>{"Creato nuovo runner_id: " + fresh});
    EXPECT_EQ(probe(svc)._get_or_create_runner_id(), fresh) << "read afresh from the file, stable";
}

TEST_F(ConfigIdentityTest, RunnerIdWhenTheFileCannotBeReadOrWritten) {
    const auto file = _root / "home" / ".zerva_runner_id";
    fs::create_directories(file / "x");  // a non-empty folder: unreadable and not replaceable
    zerva::testing::ScopedCapture capture;
    auto svc = make_service();
    const std::string a = probe(svc)._get_or_create_runner_id();
    const std::string b = probe(svc)._get_or_create_runner_id();
    EXPECT_TRUE(std::regex_match(a, UUID_FORM));
    EXPECT_NE(a, b);
    EXPECT_EQ(capture->matching("Errore lettura runner_id da file: ").size(), 2U);
    EXPECT_EQ(capture->matching("Impossibile salvare runner_id: ").size(), 2U);
    EXPECT_TRUE(capture->matching("Creato nuovo runner_id").empty());
}

TEST_F(ConfigIdentityTest, LoadEnvWritesThePlaceholderAndReadsIt) {
    auto svc = make_service();
    zerva::testing::ScopedCapture capture;
    ASSERT_TRUE(probe(svc)._load_env());
    const auto env = config_dir() / ".env";
    const std::string expected = testing::env_template_head();
    EXPECT_EQ(slurp(env), expected);
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0700U);
    EXPECT_EQ(capture->matching("[CONFIG] Creato file .env placeholder in: "),
              std::vector<std::string>{"[CONFIG] Creato file .env placeholder in: " + env.string()});
    EXPECT_EQ(capture->matching("Caricato .env da: "),
              std::vector<std::string>{"Caricato .env da: " + env.string()});
    EXPECT_EQ(common::settings().get("BYBIT_API_KEY"), "");
    EXPECT_EQ(common::settings().get("SUPABASE_ANON_KEY"), std::string(deploy::SUPABASE_ANON_KEY));

    spit(env, "BYBIT_API_KEY=k1\n");
    capture->reset();
    ASSERT_TRUE(probe(svc)._load_env());
    EXPECT_TRUE(capture->matching("placeholder").empty());
    EXPECT_EQ(common::settings().get("BYBIT_API_KEY"), "k1");
}

TEST_F(ConfigIdentityTest, LoadEnvFailures) {
    zerva::testing::ScopedCapture capture;
    fs::create_directories(config_dir() / ".env" / "x");
    EXPECT_FALSE(probe(make_service())._load_env());
    EXPECT_EQ(capture->matching("Errore caricamento .env: ").size(), 1U);

    fs::remove_all(config_dir());
    spit(config_dir(), "a file where the folder should be");
    capture->reset();
    EXPECT_FALSE(probe(make_service())._load_env());
    EXPECT_EQ(capture->matching("Impossibile creare .env: ").size(), 1U);
    EXPECT_TRUE(capture->matching("Caricato").empty());
}

TEST_F(ConfigIdentityTest, ReloadLogsKeysNowPresentOnceAndKeepsRemovedKeys) {
    auto svc = make_service();
    ASSERT_TRUE(probe(svc)._load_env());
    const auto env = config_dir() / ".env";
    zerva::testing::ScopedCapture capture;
    const std::string present_line = "[CONFIG] BYBIT keys ora presenti -> trading abilitato";

    probe(svc)._reload_env_from_disk();  // first reload: previous value unknown, no line
    EXPECT_EQ(probe(svc)._exchange_config_prev, false);
    EXPECT_FALSE(probe(svc)._exchange_configured());

    spit(env, slurp(env) + "BYBIT_API_KEY=key\nBYBIT_API_SECRET=  \nZT_RELOAD_REMOVED=kept\n");
    probe(svc)._reload_env_from_disk();
    EXPECT_FALSE(probe(svc)._exchange_configured()) << "a blank secret counts as absent";
    EXPECT_TRUE(capture->matching("ora presenti").empty());

    spit(env, "BYBIT_API_KEY=key\nBYBIT_API_SECRET=secret\nZT_RELOAD_NEW=1\n");
    probe(svc)._reload_env_from_disk();
    probe(svc)._reload_env_from_disk();
    EXPECT_EQ(capture->matching("ora presenti"), std::vector<std::string>{present_line});
    EXPECT_TRUE(probe(svc)._exchange_configured());
    EXPECT_EQ(common::settings().get("ZT_RELOAD_NEW"), "1");
    EXPECT_EQ(common::settings().get("ZT_RELOAD_REMOVED"), "kept")
        << "a key removed from the file keeps its value";

    // Present to absent logs nothing; absent to present again logs again.
    spit(env, "BYBIT_API_KEY=\n");
    probe(svc)._reload_env_from_disk();
    spit(env, "BYBIT_API_KEY=again\n");
    probe(svc)._reload_env_from_disk();
    EXPECT_EQ(capture->matching("ora presenti").size(), 2U);
    for (const auto& l : capture->lines()) {
        EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;
    }
}

TEST_F(ConfigIdentityTest, ReloadWithoutFileRecreatesThePlaceholderAndIgnoresReadErrors) {
    auto svc = make_service();
    zerva::testing::ScopedCapture capture;
    probe(svc)._reload_env_from_disk();
    EXPECT_TRUE(fs::exists(config_dir() / ".env"));
    EXPECT_EQ(capture->matching("[CONFIG] Creato file .env placeholder in: ").size(), 1U);
    EXPECT_FALSE(probe(svc)._exchange_config_prev.has_value()) << "the load path does not judge the keys";

    fs::remove(config_dir() / ".env");
    fs::create_directories(config_dir() / ".env" / "x");
    capture->reset();
    probe(svc)._reload_env_from_disk();
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].message.rfind("reload .env: ", 0), 0U) << lines[0].message;
}

TEST_F(ConfigIdentityTest, SupabaseDiagnosticsRevealNoKey) {
    const std::string url45 = "https://abcdefghijklmnopqrst.supabase.co/rest";  // 45 characters
    ASSERT_EQ(url45.size(), 45U);
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> key;
        bool loaded;
        std::string prefix;
        const char* key_set;
        const char* key_len;
    };
    const std::string secret_key = "sb_publishable_SECRETVALUE_1234567890";
    const Case cases[] = {
        {"  " + url45 + "  ", secret_key, true, url45, "True", "37"},
        {url45 + "/v1", " " + secret_key + " ", false, url45 + "\xE2\x80\xA6", "True", "37"},
        {std::nullopt, std::nullopt, false, "(empty)", "False", "0"},
        {"   ", "   ", true, "(empty)", "False", "0"},
        {std::string(44, 'a') + "\xC3\xA9\xC3\xA9", "\xC3\xA9", true,
         std::string(44, 'a') + "\xC3\xA9\xE2\x80\xA6", "True", "1"},
    };
    auto svc = make_service();
    fs::create_directories(config_dir());
    spit(config_dir() / ".env", "");
    const std::string env_path = (config_dir() / ".env").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        c.url ? common::settings().set("SUPABASE_URL", *c.url) : common::settings().erase("SUPABASE_URL");
        c.key ? common::settings().set("SUPABASE_ANON_KEY", *c.key)
              : common::settings().erase("SUPABASE_ANON_KEY");
        zerva::testing::ScopedCapture capture;
        probe(svc)._log_supabase_env_diagnostics(c.loaded);
        std::vector<std::string> messages;
        for (const auto& l : capture->lines()) {
            EXPECT_EQ(l.level, spdlog::level::info);
            EXPECT_EQ(l.logger, "runner_service");
            EXPECT_EQ(l.message.find("SECRETVALUE"), std::string::npos) << l.message;
            messages.push_back(l.message);
        }
        const std::vector<std::string> expected = {
            "[RUNNER][SUPABASE_DIAG] env_file_path=" + env_path +
                " env_file_exists=True dotenv_loaded_ok=" + (c.loaded ? "True" : "False"),
            "[RUNNER][SUPABASE_DIAG] SUPABASE_URL_prefix=" + c.prefix +
                " SUPABASE_ANON_KEY_set=" + c.key_set + " SUPABASE_ANON_KEY_len=" + c.key_len,
            c.loaded ? "[RUNNER][SUPABASE_DIAG] source likely = AppData env file"
                     : "[RUNNER][SUPABASE_DIAG] source likely = process environment only",
        };
        EXPECT_EQ(messages, expected);
    }
    fs::remove(config_dir() / ".env");
    zerva::testing::ScopedCapture capture;
    probe(svc)._log_supabase_env_diagnostics(false);
    ASSERT_FALSE(capture->lines().empty());
    EXPECT_NE(capture->lines()[0].message.find("env_file_exists=False"), std::string::npos);
}

TEST_F(ConfigIdentityTest, FloatSettingAndCredentialPresence) {
    const std::pair<std::optional<std::string>, double> cases[] = {
        {std::nullopt, 0.05}, {"", 0.05},          {"   ", 0.05},   {"0.02", 0.02},     {" 1e-08 ", 1e-08},
        {"2", 2.0},           {"abc", 0.05},       {"1,5", 0.05},   {"-3.5E2", -350.0}, {"nan", 0.05},
        {"inf", 0.05},        {"-Infinity", 0.05}, {"1e999", 0.05},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        value ? common::settings().set("ZT_FLOAT", *value) : common::settings().erase("ZT_FLOAT");
        EXPECT_EQ(common::settings().get_float("ZT_FLOAT", 0.05), expected) << value.value_or("<unset>");
    }

    const std::tuple<std::optional<std::string>, std::optional<std::string>, bool> creds[] = {
        {"k", "s", true},
        {" k ", " s ", true},
        {"k", "", false},
        {"", "s", false},
        {"k", "  ", false},
        {std::nullopt, "s", false},
        {std::nullopt, std::nullopt, false},
    };
    auto svc = make_service();
    for (const auto& [key, secret, present] : creds) {
        key ? common::settings().set("BYBIT_API_KEY", *key) : common::settings().erase("BYBIT_API_KEY");
        secret ? common::settings().set("BYBIT_API_SECRET", *secret)
               : common::settings().erase("BYBIT_API_SECRET");
        EXPECT_EQ(_bybit_credentials_present(), present);
        EXPECT_EQ(probe(svc)._exchange_configured(), present);
    }
}

TEST_F(ConfigIdentityTest, KeysMissingLineOncePerServiceObject) {
    zerva::testing::ScopedCapture capture;
    auto svc = make_service();
    probe(svc)._log_bybit_keys_missing_once();
    probe(svc)._log_bybit_keys_missing_once();
    probe(make_service())._log_bybit_keys_missing_once();
    common::settings().set("BYBIT_API_KEY", "k");
    common::settings().set("BYBIT_API_SECRET", "s");
    probe(make_service())._log_bybit_keys_missing_once();
    EXPECT_EQ(
        capture->matching("[CONFIG] BYBIT keys mancanti -> trading disabilitato, pairing consentito").size(),
        2U);
}

}  // namespace
}  // namespace zerva::runner
