// The zerva-sandbox program as scripts use it: its command line, its announced lines, its
// data folder and its clean end on SIGTERM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sandbox_stack.h"

namespace zerva::sandbox {
namespace {

namespace fs = std::filesystem;

fs::path program_path() {
    return zerva::testing::build_program("sandbox/zerva-sandbox");
}

// The program with the test's environment, in the given folder.
class Program : public zerva::testing::ChildProcess {
  public:
    Program(const std::vector<std::string>& args, const fs::path& cwd)
        : ChildProcess(program_path(), {args, zerva::testing::inherited_env(), cwd, {}}) {}
    std::vector<std::string> lines_until_ready() { return lines_until("ready"); }
    void terminate(int sig) { signal(sig); }
};

// "name http://127.0.0.1:PORT" lines by name.
std::map<std::string, std::string> servers(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> out;
    for (const auto& l : lines) {
        const auto sp = l.find(' ');
        if (sp != std::string::npos) {
            out[l.substr(0, sp)] = l.substr(sp + 1);
        }
    }
    return out;
}

class SandboxProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(program_path())) {
            GTEST_SKIP() << "zerva-sandbox not built at " << program_path();
        }
        dir = fs::temp_directory_path() / ("zerva-sandbox-prog-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }
    fs::path dir;
};

TEST_F(SandboxProgramTest, AnnouncesEachServerThenReadyAndEndsCleanly) {
    Program p({"--backend-port", "0", "--store-port", "0", "--exchange-port", "0"}, dir);
    const auto lines = p.lines_until_ready();
    ASSERT_EQ(lines.size(), 4u) << p.read_stderr();
    EXPECT_EQ(lines[0].rfind("backend http://127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("store http://127.0.0.1:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("exchange http://127.0.0.1:", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "ready");
    const auto urls = servers(lines);
    for (const auto& [name, url] : urls) {
        EXPECT_EQ(url.find(":0"), std::string::npos) << name << " must print its bound port";
    }
    EXPECT_TRUE(fs::exists(dir / "sandbox-data")) << "default data folder in the current directory";

    zerva::testing::DevClient dev(urls.at("backend"));
    EXPECT_EQ(dev.register_and_pair("dev-1").device_id, "dev-1");
    p.terminate(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(SandboxProgramTest, StoreKeepsTokensAcrossRestartsUnlessReset) {
    const std::string data = (dir / "data").string();
    auto start = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"--backend-port", "0",  "--store-port", "0",     "--no-exchange",
                                         "--data-dir",     data, "--anon-key",   "k-test"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(args, dir);
    };
    auto token_rows = [](const std::string& store_url) {
        net::HttpSession s;
        const auto r = s.request({"GET",
                                  store_url + "/rest/v1/runner_tokens?select=token&device_id=eq.dev-7",
                                  {{"apikey", "k-test"}, {"Authorization", "Bearer k-test"}},
                                  {},
                                  5.0});
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    };
    std::string token;
    {
        auto p = start({});
        const auto lines = p->lines_until_ready();
        ASSERT_EQ(lines.size(), 3u) << p->read_stderr();
        const auto urls = servers(lines);
        EXPECT_EQ(urls.count("exchange"), 0u);
        token = zerva::testing::DevClient(urls.at("backend")).register_and_pair("dev-7").token;
        p->terminate(SIGINT);
        EXPECT_EQ(p->wait(), 0);
    }
    {
        auto p = start({});
        const auto urls = servers(p->lines_until_ready());
        const Json rows = token_rows(urls.at("store"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["token"], token);
        p->terminate(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
    {
        auto p = start({"--reset"});
        const auto urls = servers(p->lines_until_ready());
        EXPECT_TRUE(token_rows(urls.at("store")).empty());
        p->terminate(SIGTERM);
        EXPECT_EQ(p->wait(), 0);
    }
}

TEST_F(SandboxProgramTest, BadCommandLinesPrintUsageAndExit2) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown argument: --bogus"},
        {{"--backend-port"}, "--backend-port needs a value"},
        {{"--backend-port", "x"}, "--backend-port: not a port: x"},
        {{"--store-port", "70000"}, "--store-port: not a port: 70000"},
        {{"--exchange-port", "-1"}, "--exchange-port: not a port: -1"},
        {{"--seed", "abc"}, "--seed: not a whole number: abc"},
        {{"--seed"}, "--seed needs a value"},
        {{"--data-dir"}, "--data-dir needs a value"},
        {{"--anon-key", ""}, "--anon-key needs a non-empty value"},
        {{"--no-store", "extra"}, "unknown argument: extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Program p(c.args, dir);
        EXPECT_EQ(p.wait(), 2);
        const std::string err = p.read_stderr();
        EXPECT_EQ(err.rfind("zerva-sandbox: " + c.error + "\nusage: zerva-sandbox", 0), 0u) << err;
    }
}

}  // namespace
}  // namespace zerva::sandbox
