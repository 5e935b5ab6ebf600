// The start-up sequence through the real binary: its log lines, each failure's message and
// exit status 101, and how far earlier steps got before a failure.
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace zelvo::test {
namespace {

// config_with builds a complete config with the given data_dir and db_file. Both API keys contain
// "SECRET", so a test can search the log for that marker. upload_dir is set, although start-up is
// expected not to create it.
std::string config_with(const char* data_dir, const char* db_file)
{
    return std::string(R"({"app_name":"A","version":"1","db_file":")") + db_file + R"(","data_dir":")" + data_dir +
           R"(","upload_dir":"uploads","share_base_url":"http://s","llm_api_url":"http://l/v1","llm_api_key":"LLMSECRET",)"
           R"("llm_model":"m","embed_api_url":"http://e/v1","embed_api_key":"EMBEDSECRET","embed_model":"em",)"
           R"("embed_dimensions":4,"chunk_size":100,"chunk_overlap":10,"top_k":3})";
}

TEST(ApiStartup, LogsTheConfigWithoutKeysThenTheListeningLine)
{
    BackendOptions o;
    o.config_json = config_with("data", "zelvo.db");
    // The environment key holds the marker too, so none of the three keys may reach stdout.
    o.env = {{"DASHSCOPE_API_KEY", "ENVSECRET"}};
    Backend backend(o);
    ASSERT_TRUE(backend.wait_for_stdout("listening on 127.0.0.1:8145\n"));
    const auto out = backend.stdout_text();
    // Each line must be a UTC timestamp with six fractional digits, two spaces, INFO and the
    // target. Group 1 captures the message after the target.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zelvo_backend: (.*))");
    std::vector<std::string> messages;
    std::size_t start = 0;
    // The loop splits stdout at newlines. Every line must match the pattern, and a trailing
    // fragment without a newline fails the test.
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a newline: " << out;
        std::smatch m;
        const std::string text = out.substr(start, end - start);
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        messages.push_back(m[1]);
        start = end + 1;
    }
    // Exactly two lines are expected: the config line and then the listening line.
    ASSERT_EQ(messages.size(), 2u) << out;
    EXPECT_TRUE(messages[0].starts_with("Config loaded: Config { app_name: \"A\", version: \"1\", ")) << messages[0];
    EXPECT_EQ(messages[1], "Zelvo Backend listening on 127.0.0.1:8145");
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    // A successful start leaves the database file and data_dir behind, but not upload_dir.
    EXPECT_TRUE(backend.dir().exists("zelvo.db"));
    EXPECT_TRUE(backend.dir().exists("data"));
    EXPECT_FALSE(backend.dir().exists("uploads"));
}

// NO_COLOR set to an empty string still gets colour, since only a non-empty value turns it off.
// "\x1b[" begins an ANSI escape sequence.
TEST(ApiStartup, ColoursUnlessNoColorIsSetNonEmpty)
{
    BackendOptions o;
    o.env = {{"NO_COLOR", ""}};
    Backend backend(o);
    ASSERT_TRUE(backend.wait_for_stdout("listening"));
    EXPECT_NE(backend.stdout_text().find("\x1b["), std::string::npos);
}

// "loud" is not a level, so the filter is rejected. stdout stays empty while the server still
// answers, and stderr holds exactly one line naming the variable and its value.
TEST(ApiStartup, UnreadableFilterSilencesEverythingAfterOneComplaint)
{
    BackendOptions o;
    o.env = {{"ZELVO_LOG", "zelvo_backend=loud"}};
    Backend backend(o);
    ASSERT_EQ(http_request("GET", "/health").status, 200);
    EXPECT_EQ(backend.stdout_text(), "");
    const auto err = backend.stderr_text();
    EXPECT_NE(err.find("ZELVO_LOG"), std::string::npos) << err;
    EXPECT_NE(err.find("zelvo_backend=loud"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A value that is not valid UTF-8 falls back to INFO, so the listening line still appears, with a
// single complaint on stderr.
TEST(ApiStartup, NonUnicodeFilterFallsBackToInfo)
{
    BackendOptions o;
    o.env = {{"ZELVO_LOG", "\xff"}};
    Backend backend(o);
    EXPECT_TRUE(backend.wait_for_stdout("Zelvo Backend listening"));
    const auto err = backend.stderr_text();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ApiStartup, FilterCanSilenceOurTarget)
{
    BackendOptions o;
    o.env = {{"ZELVO_LOG", "zelvo_backend=warn"}};
    Backend backend(o);
    // Answers come only once serving began, which is after the start-up lines.
    ASSERT_EQ(http_request("GET", "/health").status, 200);
    EXPECT_EQ(backend.stdout_text(), "");
    EXPECT_EQ(backend.stderr_text(), "");
}

// prepare runs before the backend starts and may change the directory and the options. message is
// the text expected before ": " and its cause on stderr.
struct FailureCase {
    const char* name;
    std::function<void(const TempDir&, BackendOptions&)> prepare;
    const char* message;
    const char* left_absent = nullptr; // a path the failed start-up must not have made
};

class StartupFailures : public ::testing::TestWithParam<FailureCase> {};

// run_backend_to_exit runs the binary to its end. The test then checks status 101, the message
// prefix, and that some cause follows the prefix.
TEST_P(StartupFailures, EndWithTheMessageAndStatus101)
{
    const auto& c = GetParam();
    TempDir dir;
    BackendOptions o;
    c.prepare(dir, o);
    const auto result = run_backend_to_exit(dir, o);
    EXPECT_EQ(result.status, 101) << result.err;
    EXPECT_TRUE(result.err.starts_with(std::string(c.message) + ": ")) << result.err;
    EXPECT_GT(result.err.size(), std::string(c.message).size() + 2) << "a cause follows the message";
    if (c.left_absent) {
        EXPECT_FALSE(std::filesystem::exists(dir.path() / c.left_absent)) << c.left_absent;
    }
}

// The cases follow the start-up steps in order: config loading (an empty object, a leading byte
// order mark, config.json being a folder), then database initialization, then data directory
// creation. The last lambda turns each case's name field into the test's name.
INSTANTIATE_TEST_SUITE_P(Steps, StartupFailures,
                         ::testing::Values(FailureCase{"EmptyObject",
                                                       [](const TempDir&, BackendOptions& o) { o.config_json = "{}"; },
                                                       "Failed to load config"},
                                           FailureCase{"ByteOrderMark",
                                                       [](const TempDir&, BackendOptions& o) {
                                                           // A byte order mark before otherwise valid JSON is
                                                           // enough to fail loading.
                                                           o.config_json = "\xEF\xBB\xBF" + config_with("data", "z.db");
                                                       },
                                                       "Failed to load config"},
                                           FailureCase{"ConfigFolder",
                                                       [](const TempDir& d, BackendOptions&) {
                                                           // With config.json created as a folder, reading the
                                                           // config fails before any parsing.
                                                           std::filesystem::create_directory(d.path() / "config.json");
                                                       },
                                                       "Failed to load config"},
                                           FailureCase{"DbInMissingFolder",
                                                       [](const TempDir&, BackendOptions& o) {
                                                           o.config_json = config_with("data", "no/such/folder/z.db");
                                                       },
                                                       "Failed to initialize database"},
                                           FailureCase{"DataDirIsAFile",
                                                       [](const TempDir& d, BackendOptions& o) {
                                                           // "blocker" is a regular file, so creating a
                                                           // directory at that path fails.
                                                           d.write("blocker", "x");
                                                           o.config_json = config_with("blocker", "z.db");
                                                       },
                                                       "Failed to create data directory"},
                                           // The file system would read the name only up to the NUL.
                                           FailureCase{"DataDirHoldsANul",
                                                       [](const TempDir&, BackendOptions& o) {
                                                           o.config_json = config_with("da\\u0000ta", "z.db");
                                                       },
                                                       "Failed to create data directory", "da"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty object fails on a missing field, and the message names app_name. No database file
// exists afterwards, since the config step comes first.
TEST(ApiStartup, ConfigErrorNamesTheField)
{
    TempDir dir;
    BackendOptions o;
    o.config_json = "{}";
    const auto result = run_backend_to_exit(dir, o);
    EXPECT_NE(result.err.find("app_name"), std::string::npos) << result.err;
    EXPECT_FALSE(dir.exists("zelvo.db"));
}

// The database step fails before the data directory step, so "data" is never created.
TEST(ApiStartup, DatabaseFailureCreatesNoDataDirectory)
{
    TempDir dir;
    BackendOptions o;
    o.config_json = config_with("data", "missing/z.db");
    EXPECT_EQ(run_backend_to_exit(dir, o).status, 101);
    EXPECT_FALSE(dir.exists("data"));
}

TEST(ApiStartup, PortTakenFailsOnlyAfterTheEarlierSteps)
{
    PortLock port_lock;
    // port_accepts must be false before the test binds, so the port is known to be free and the
    // later bind failure is the test's own doing.
    ASSERT_FALSE(port_accepts()) << "port 8145 is already taken by another process";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8145);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    TempDir dir;
    const auto result = run_backend_to_exit(dir, BackendOptions{});
    ::close(fd);
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(result.err.starts_with("Failed to bind to port 8145: ")) << result.err;
    // The database, data_dir and config log line all exist, which shows that every earlier step
    // completed before the bind failed.
    EXPECT_TRUE(dir.exists("zelvo.db"));
    EXPECT_TRUE(dir.exists("data"));
    EXPECT_NE(result.out.find("Config loaded: "), std::string::npos);
    EXPECT_EQ(result.out.find("listening"), std::string::npos);
}

} // namespace
} // namespace zelvo::test
