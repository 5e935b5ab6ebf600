// Rules of the desktop program that need neither a display nor the port: the page's command, the
// base directory, the UTF-8 handling of texts from the system, the recognition of a backend in a
// process listing, and what the page may reach.
#include "main/base_dir.hpp"
#include "main/desktop_app.hpp"
#include "main/supervisor.hpp"
#include "platform/port_owner.hpp"
#include "platform/webview_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace zelvo::desktop {
namespace {

// The port comes back as an unsigned JSON number. run_command must not take state.mutex, because
// for the second call this thread already holds it. A command that locked it again would not
// return.
TEST(DesktopCommand, GetBackendPortAnswersTheNumberAtAnyTime)
{
    BackendState state;
    auto answer = run_command("get_backend_port", state);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, nlohmann::json(8145));
    EXPECT_TRUE(answer->is_number_unsigned());
    // Also while the supervisor holds the state's mutex for a probe.
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(*run_command("get_backend_port", state), nlohmann::json(8145));
}

TEST(DesktopCommand, OtherNamesAreRejectedWithTheirName)
{
    BackendState state;
    // Names that differ by one character, by case or by length are all refused, so matching is
    // exact. The error text repeats the name as given, so for "" it reads "command  not found"
    // with two spaces.
    for (const std::string name : {"get_backend_portx", "Get_backend_port", "get_backend_por", "", "open"}) {
        auto answer = run_command(name, state);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), "command " + name + " not found");
    }
}

TEST(DesktopConfig, OneCentredMainWindowOnTheBackendsPage)
{
    auto config = app_config();
    EXPECT_EQ(config.product_name, "Zelvo本地AI知识库");
    EXPECT_EQ(config.version, "1.0.0");
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(config.frontend_url + w.page, "http://127.0.0.1:8145/index.html");
    EXPECT_EQ(w.title, "Zelvo本地AI知识库");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1200, 800));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 600));
    EXPECT_TRUE(w.centered && w.resizable && w.decorated && w.visible);
    // The 1024 icon bytes are 256 pixels at four RGBA bytes each.
    EXPECT_EQ(config.window_icon_rgba.size(), 1024u);
}

// Saves one environment variable when built and puts it back when destroyed, or removes it if it
// was unset, so a test may change it freely. Only the name pointer is kept, so the name must
// outlive the guard, as a string literal does.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard()
    {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // An empty optional means the variable was unset, which differs from being set to an empty
    // string.
    std::optional<std::string> saved_;
};

TEST(DesktopBaseDir, EnvironmentValueIsUsedUnchangedElseTheCurrentDirectory)
{
    EnvGuard guard("ZELVO_BASE_DIR");
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::optional<std::string> env;
        std::string at_start, at_restart;
    };
    // A value that is set, even a relative or empty one, is returned unchanged by both functions.
    // When the variable is unset or not valid UTF-8, resolve_base_dir gives the absolute current
    // directory and restart_base_dir gives ".".
    const Case cases[] = {
        {std::nullopt, cwd, "."},
        {"relative/dir", "relative/dir", "relative/dir"},
        {"/srv/zelvo data", "/srv/zelvo data", "/srv/zelvo data"},
        {"", "", ""},
        {"bad\xff", cwd, "."}, // not valid UTF-8: as if unset
    };
    for (const auto& c : cases) {
        if (c.env) {
            ::setenv("ZELVO_BASE_DIR", c.env->c_str(), 1);
        } else {
            ::unsetenv("ZELVO_BASE_DIR");
        }
        EXPECT_EQ(resolve_base_dir(), c.at_start) << c.env.value_or("<unset>");
        EXPECT_EQ(restart_base_dir(), c.at_restart) << c.env.value_or("<unset>");
    }
}

TEST(DesktopBackendListing, EitherMarkerInAnyCaseNamesTheBackend)
{
    struct Case {
        const char* listing;
        bool backend;
    };
    // The marker is matched without regard to case, with a hyphen or underscore between the words,
    // and may be followed by ".exe". "zelvobackend", with no separator, is refused.
    const Case cases[] = {
        {"\"zelvo-backend\",\"4242\"", true}, {"\"zelvo_backend\",\"1\"", true}, {"\"Zelvo-Backend.exe\",\"7\"", true},
        {"\"zelvo-desktop\",\"7\"", false},   {"\"python3\",\"99\"", false},     {"zelvobackend", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing_names_backend(c.listing), c.backend) << c.listing;
}

TEST(DesktopPortOwner, DescribesARunningProcessByItsImageName)
{
    // describe_process yields the same quoted "name","pid" form that listing_names_backend reads.
    // The name here is this test's executable.
    auto listing = platform::describe_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(*listing, "\"desktop_rules_test\",\"" + std::to_string(::getpid()) + "\"");
    EXPECT_FALSE(platform::describe_process(0x7ffffff0u).has_value());
}

TEST(DesktopPagePolicy, OnlyTheFrontEndIsShownInTheWindow)
{
    const std::string front = "http://127.0.0.1:8145/";
    struct Case {
        const char* url;
        bool inside;
    };
    // A URL is inside when it starts with the whole front string or equals it without its final
    // slash. So "8145" followed by another digit or a dot is outside, and so are https and
    // localhost.
    const Case cases[] = {
        {"http://127.0.0.1:8145/", true},   {"http://127.0.0.1:8145/index.html", true},
        {"http://127.0.0.1:8145", true},    {"http://127.0.0.1:8145/#/kb?x=1", true},
        {"http://127.0.0.1:81450/", false}, {"http://127.0.0.1:8145.evil.example/", false},
        {"https://127.0.0.1:8145/", false}, {"http://localhost:8145/", false},
        {"file:///etc/passwd", false},      {"http://127.0.0.1:8146/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::is_frontend_url(front, c.url), c.inside) << c.url;
}

TEST(DesktopPagePolicy, OnlyMailTelephoneAndWebAddressesOpenInTheSystemsHandler)
{
    const std::string pattern = app_config().open_url_pattern;
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:+123", false}, // the pattern needs a word character first
        {"tel:0123456", true},
        {"https://example.com/docs", true},
        {"http://example.com", true},
        {"http://x", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/a", false},
        {"HTTPS://EXAMPLE.COM", false},
        {" https://example.com", false},
        {"smb://host/share", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::url_may_open_externally(pattern, c.url), c.allowed) << c.url;
}

TEST(DesktopPagePolicy, EventNames)
{
    // The accepted names use letters, digits, "-", "/", ":" and "_". The empty name, spaces,
    // quotes, dots and non-ASCII characters are refused.
    for (const char* ok : {"backend-ready", "a/b:c_d", "X9"})
        EXPECT_TRUE(platform::is_valid_event_name(ok)) << ok;
    for (const char* bad : {"", "a b", "x\"y", "a.b", "名"})
        EXPECT_FALSE(platform::is_valid_event_name(bad)) << bad;
}

} // namespace
} // namespace zelvo::desktop
