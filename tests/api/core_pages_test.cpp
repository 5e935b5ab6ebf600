// The page files from dist/: which file each path reads, the two 404 texts, and no caching.
#include "support/backend_process.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvo::test {
namespace {

TEST(ApiPages, ScriptsAndPageByExactPath)
{
    Backend backend;
    // Each case is a path, the content type expected for it, and the body expected; a null body
    // means the path falls back to the page, so it must match dist/index.html. A query string is
    // set aside, matching is case-sensitive, and any other path, even /dist/alpine.js, reads the
    // page.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/alpine.js", "application/javascript", "// alpine stand-in\n"},
        {"/alpine.js?v=2", "application/javascript", "// alpine stand-in\n"},
        {"/tailwind.js", "application/javascript", "// tailwind stand-in\n"},
        {"/Alpine.js", "text/html; charset=utf-8", nullptr},
        {"/dist/alpine.js", "text/html; charset=utf-8", nullptr},
        {"/index.html", "text/html; charset=utf-8", nullptr},
        {"/?x=/alpine.js", "text/html; charset=utf-8", nullptr},
    };
    for (const auto& [path, type, body] : cases) {
        const auto r = http_request("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-type"), type) << path;
        // The page is read from disk for each case, so the expectation follows whatever the
        // backend's folder holds at that moment.
        const std::string expected = body ? std::string(body) : backend.dir().read("dist/index.html");
        EXPECT_EQ(r.body, expected) << path;
    }
}

TEST(ApiPages, FilesAreReadOnEveryRequest)
{
    Backend backend;
    EXPECT_EQ(http_request("GET", "/alpine.js").body, "// alpine stand-in\n");
    // Rewriting the file between two requests shows the server keeps no copy: the next answer has
    // the new text.
    backend.dir().write("dist/alpine.js", "// changed\n");
    EXPECT_EQ(http_request("GET", "/alpine.js").body, "// changed\n");
}

TEST(ApiPages, MissingOrBrokenFilesGiveTheirOwn404)
{
    BackendOptions o;
    // Only tailwind.js exists, with a byte that is not valid UTF-8, so index.html and alpine.js
    // are missing.
    o.dist = {{"tailwind.js", "// not \xff utf-8\n"}};
    Backend backend(o);
    const std::tuple<const char*, const char*> cases[] = {{"/", "Page not found"},
                                                          {"/login", "Page not found"},
                                                          {"/alpine.js", "File not found"},
                                                          {"/tailwind.js", "File not found"}};
    // Page paths answer "Page not found" and script paths "File not found", whether the file is
    // missing or unreadable.
    for (const auto& [path, text] : cases) {
        const auto r = http_request("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, text) << path;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // Failing page files leave other routes working.
    EXPECT_EQ(http_request("GET", "/health").status, 200);
    // A folder in the page's place is a read failure too.
    std::filesystem::create_directories(backend.dir().path() / "dist/index.html");
    EXPECT_EQ(http_request("GET", "/").body, "Page not found");
}

TEST(ApiPages, NoDistFolderAtAll)
{
    BackendOptions o;
    // With no page files given, every page path is a 404 while health still answers.
    o.dist.clear();
    Backend backend(o);
    EXPECT_EQ(http_request("GET", "/").status, 404);
    EXPECT_EQ(http_request("GET", "/tailwind.js").body, "File not found");
    EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

TEST(ApiPages, HeadOfThePageHasNoBody)
{
    Backend backend;
    HttpConnection c;
    const auto r = c.request("HEAD", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(backend.dir().read("dist/index.html").size()));
    // The GET on the same connection gets exactly its body, so the HEAD sent none.
    EXPECT_EQ(c.request("GET", "/alpine.js").body, "// alpine stand-in\n");
}

} // namespace
} // namespace zelvo::test
