// The real backend over both framings: the same requests sent with curl as HTTP/1.1 and as
// HTTP/2 with prior knowledge must get the same status, header fields and body; several streams
// share one HTTP/2 connection, and streams that wait on a model service hold up no other; the
// streamed chat answer arrives as DATA frames; a malformed HTTP/2 connection leaves the others alone.
#include "api/kb_test_support.hpp"
#include "backend/http/h2_client.hpp"
#include "backend/http/h2_raw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

namespace zelvo::test {
namespace {

const std::string base = "http://127.0.0.1:8145";
// Every HTTP/2 connection opens with this client preface, before its first SETTINGS frame.
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Only the final, non-1xx answer is kept. headers holds lower-cased names so the two framings can
// be compared, names keeps the spelling as sent, and raw is the whole curl output for failure
// messages.
struct CurlReply {
    int status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::vector<std::string> names;                  // names as sent
    std::string body;
    std::string raw;
};

// quoted wraps text in single quotes for the shell and turns each embedded quote into '\''. For
// example, it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs curl and splits its "-i" output; interim 1xx answers are skipped.
CurlReply curl(bool h2, const std::string& arguments)
{
    // An empty 'Expect:' stops curl from sending Expect: 100-continue, so both framings send the
    // body at once. curl's stderr is discarded.
    const std::string command = std::string("curl -s -i --max-time 60 -H 'Expect:' ") +
                                (h2 ? "--http2-prior-knowledge " : "--http1.1 ") + arguments + " 2>/dev/null";
    CurlReply reply;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, status stays 0, which the tests treat as no answer.
    if (!pipe) return reply;
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        reply.raw.append(buffer, n);
    ::pclose(pipe);
    std::string_view rest = reply.raw;
    // Each head ends at a blank line. A 1xx head is skipped and the loop parses the next one. When
    // no blank line remains, the reply is returned with whatever was parsed so far.
    for (;;) {
        const auto end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) return reply;
        std::string_view head = rest.substr(0, end);
        rest.remove_prefix(end + 4);
        const auto first_line_end = head.find("\r\n");
        const auto status_line = head.substr(0, first_line_end);
        const auto blank = status_line.find(' ');
        // The status is the three characters after the first space, so "HTTP/2 200" and "HTTP/1.1
        // 200 OK" both give 200.
        reply.status = std::stoi(std::string(status_line.substr(blank + 1, 3)));
        if (reply.status >= 100 && reply.status < 200) continue;
        reply.headers.clear();
        reply.names.clear();
        if (first_line_end != std::string_view::npos)
            head.remove_prefix(first_line_end + 2);
        else
            head = {};
        // Each field line is split at its first colon, and leading spaces are trimmed from the
        // value.
        while (!head.empty()) {
            const auto line_end = head.find("\r\n");
            const auto line = head.substr(0, line_end);
            const auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            reply.names.push_back(name);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            reply.headers.emplace(std::move(name), std::string(value));
            if (line_end == std::string_view::npos) break;
            head.remove_prefix(line_end + 2);
        }
        reply.body = std::string(rest);
        return reply;
    }
}

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
std::multimap<std::string, std::string> comparable(std::multimap<std::string, std::string> headers)
{
    // Erasing by key removes every entry with that name from the multimap.
    for (const char* name : {"connection", "transfer-encoding", "keep-alive"})
        headers.erase(name);
    return headers;
}

class H2ApiTest : public KbApiTest {
protected:
    // file writes content into the test directory and returns its path, for curl's @file and -F
    // arguments.
    std::string file(const std::string& name, const std::string& content)
    {
        const auto path = dir() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // auth builds a quoted -H argument carrying the account's bearer token, ending in a space so
    // it can be joined with the next argument.
    std::string auth(const Account& a) { return "-H " + quoted("Authorization: Bearer " + a.token) + " "; }
};

TEST_F(H2ApiTest, BothFramingsAnswerTheSame)
{
    const auto kb = create_kb(alice, "notes", "private");
    upload_text(alice, kb, "a.txt", "Zelvo keeps notes close to the question.");
    // login_json pads the 39-byte login body with spaces up to size bytes, so size must be at
    // least 39. For example, 2097152 adds 2097113 spaces.
    const auto login_json = [](std::size_t size) {
        std::string body = R"({"username":"admin","password":"wrong"})";
        return body + std::string(size - body.size(), ' ');
    };
    // One body is exactly at the 2'097'152-byte limit and one is a byte over it, and both framings
    // must agree on each.
    const auto exact_limit = file("exact.json", login_json(2097152));
    const auto over_limit = file("over.json", login_json(2097153));
    const auto bad_json = file("bad.json", R"({"username":)");

    struct Case {
        const char* what;
        std::string arguments;
        bool compare_body = true;
    } cases[] = {
        {"health", base + "/health", false},
        {"HEAD on a GET route", "-I " + base + "/health", false},
        {"page", base + "/"},
        {"page for a path under /api/", base + "/api/no-such-route"},
        {"trailing slash", base + "/api/kb/"},
        {"405 of the fallback", "-X POST " + base + "/no-such-page"},
        {"405 with the route's methods", "-X PUT " + base + "/api/users/list"},
        {"OPTIONS through the CORS layer", "-X OPTIONS " + base + "/api/kb"},
        {"not signed in", base + "/api/me"},
        {"wrong content type", "-H 'Content-Type: text/plain' --data-binary '{}' " + base + "/api/login"},
        {"unparsable JSON",
         "-H 'Content-Type: application/json' --data-binary @" + bad_json + " " + base + "/api/login"},
        {"body of exactly the limit",
         "-H 'Content-Type: application/json' --data-binary @" + exact_limit + " " + base + "/api/login"},
        {"body over the limit",
         "-H 'Content-Type: application/json' --data-binary @" + over_limit + " " + base + "/api/login"},
        {"signed-in list", auth(alice) + base + "/api/kb"},
        {"documents", auth(alice) + base + "/api/kb/" + kb + "/documents"},
        {"search", auth(alice) + "-G --data-urlencode 'q=notes' " + base + "/api/kb/" + kb + "/search"},
        {"not the owner", auth(bob) + base + "/api/kb/" + kb + "/documents"},
        {"bad path parameter", auth(alice) + base + "/api/users/abc"},
        {"multipart without a boundary", auth(alice) + "-H 'Content-Type: multipart/form-data' --data-binary 'x' " +
                                             base + "/api/kb/" + kb + "/upload"},
        {"whole chat answer", auth(alice) + "-H 'Content-Type: application/json' --data-binary " +
                                  quoted(R"({"message":"what does Zelvo keep?"})") + " " + base + "/api/kb/" + kb +
                                  "/chat"},
        {"streamed chat answer", auth(alice) + "-H 'Content-Type: application/json' --data-binary " +
                                     quoted(R"({"message":"what does Zelvo keep?","stream":true})") + " " + base +
                                     "/api/kb/" + kb + "/chat"},
    };
    for (const auto& c : cases) {
        // The same curl arguments are sent once as HTTP/1.1 and once as HTTP/2 with prior
        // knowledge.
        const auto one = curl(false, c.arguments);
        const auto two = curl(true, c.arguments);
        // Status 0 means curl's output held no parsable head at all.
        ASSERT_NE(one.status, 0) << c.what << ": " << one.raw;
        EXPECT_EQ(two.status, one.status) << c.what << "\n" << two.raw;
        auto headers_one = comparable(one.headers), headers_two = comparable(two.headers);
        if (c.compare_body) {
            EXPECT_EQ(two.body, one.body) << c.what;
        } else {
            // A body that changes between requests (the health timestamp's fraction has 0, 3, 6
            // or 9 digits) changes its length too.
            headers_one.erase("content-length");
            headers_two.erase("content-length");
        }
        EXPECT_EQ(headers_two, headers_one) << c.what << "\n" << one.raw << "\n" << two.raw;
        // curl prints "HTTP/2 " on HTTP/2 status lines, which confirms that the second request
        // really used that framing.
        EXPECT_EQ(two.raw.substr(0, 7), "HTTP/2 ") << c.what;
        // HTTP/2 wants lower-case names and no connection-specific fields.
        for (const auto& name : two.names) {
            // For a name that comparable would drop, the expected value becomes "", so any
            // connection-specific field sent over HTTP/2 fails with its name shown.
            EXPECT_EQ(name, comparable({{name, ""}}).empty() ? "" : name) << c.what;
            EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
                << c.what << ": " << name;
        }
    }
}

TEST_F(H2ApiTest, UploadsOverHttp2)
{
    const auto kb = create_kb(alice, "uploads", "private");
    const auto text = file("doc.md", "# Title\n\nSome text to cut into chunks.\n");
    // -F sends a multipart form whose file part is the 39-byte Markdown file written above.
    const auto r = curl(true, auth(alice) + "-F file=@" + text + " " + base + "/api/kb/" + kb + "/upload");
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto data = nlohmann::json::parse(r.body)["data"];
    EXPECT_EQ(data["filename"], "doc.md");
    EXPECT_EQ(data["file_size"], 39);
    EXPECT_GE(data["chunk_count"].get<int>(), 1);
    // The database row and the number of chunk rows must agree with what the upload answer
    // reported.
    EXPECT_EQ(db->scalar("SELECT filename FROM documents WHERE id = '" + data["id"].get<std::string>() + "'"),
              "doc.md");
    EXPECT_EQ(chunk_rows("doc_id = '" + data["id"].get<std::string>() + "'").size(),
              static_cast<std::size_t>(data["chunk_count"].get<int>()));
}

TEST_F(H2ApiTest, StreamsShareOneConnection)
{
    // A streamed chat whose model service sends its pieces and then never ends holds its stream
    // open; the other requests on the same connection are answered meanwhile.
    const auto kb = create_kb(alice, "talk", "private");
    upload_text(alice, kb, "a.txt", "Streams run side by side.");
    // With stream_hang, the model service sends its pieces and then never ends the stream.
    fake->set_chat_fault(FakeOpenAi::Fault::stream_hang);

    H2Client client(backend_port);
    const std::vector<std::pair<std::string, std::string>> bearer = {{"authorization", "Bearer " + alice.token}};
    // Each worker thread keeps its own embeddings connection: a search first, so the one of this
    // connection's worker is open before the count is taken.
    const auto search = client.submit("GET", "/api/kb/" + kb + "/search?q=side", bearer);
    // run_until drives the client until the predicate holds, and its result reports whether that
    // happened in time.
    ASSERT_TRUE(client.run_until([&] { return client.result(search).closed; }));
    ASSERT_EQ(client.result(search).status, 200);
    const auto connections_before = fake->connections_accepted();
    auto json = bearer;
    json.emplace_back("content-type", "application/json");
    const auto chat =
        client.submit("POST", "/api/kb/" + kb + "/chat", json, R"({"message":"side by side?","stream":true})");
    const auto content = [&] { return client.result(chat).body; };
    // The stream has forwarded model output once a content event and the " world" piece have both
    // arrived.
    ASSERT_TRUE(client.run_until([&] {
        return content().find("\"type\":\"content\"") != std::string::npos &&
               content().find(" world") != std::string::npos;
    })) << content();
    EXPECT_FALSE(client.result(chat).closed);
    EXPECT_EQ(client.result(chat).header("content-type"), "text/event-stream");
    // The HTTP/2 answer carries no connection header field.
    EXPECT_EQ(client.result(chat).header("connection"), std::nullopt);
    // rfind with position 0 is a starts-with check: the sources event must come before any
    // content.
    EXPECT_EQ(content().rfind("data: {\"data\":[", 0), 0u) << content(); // the sources come first

    const auto health = client.submit("GET", "/health");
    const auto list = client.submit("GET", "/api/kb", bearer);
    const auto login = client.submit("POST", "/api/login", {{"content-type", "application/json"}},
                                     R"({"username":"bob","password":"pw"})");
    const auto docs = client.submit("GET", "/api/kb/" + kb + "/documents", bearer);
    ASSERT_TRUE(client.run_until([&] {
        for (auto id : {health, list, login, docs})
            if (!client.result(id).closed) return false;
        return true;
    }));
    EXPECT_EQ(client.result(health).status, 200);
    EXPECT_EQ(client.result(list).status, 200);
    EXPECT_EQ(client.result(login).status, 200);
    EXPECT_EQ(client.result(docs).status, 200);
    EXPECT_FALSE(client.result(chat).closed);
    // Only one connection was added beyond the count taken after the search, so none of the four
    // requests in between opened a connection of its own.
    EXPECT_EQ(fake->connections_accepted(), connections_before + 1);
}

TEST_F(H2ApiTest, ChatsWaitingOnASilentModelServiceHoldNoOtherStream)
{
    // Forty streamed chats whose question's embedding never comes back, on one connection with the
    // client's default windows (64 KiB): every chat's handler starts, and a health probe sent after
    // them is answered while they all still wait.
    constexpr int chats = 40;
    const auto kb = create_kb(alice, "silent", "private");
    upload_text(alice, kb, "a.txt", "Nobody answers here.");
    // Both model calls hang, so every chat stops at its first call to the service and none can
    // finish.
    fake->set_embeddings_fault(FakeOpenAi::Fault::hang);
    fake->set_chat_fault(FakeOpenAi::Fault::hang);
    fake->clear_requests();

    H2Client client(backend_port);
    const std::vector<std::pair<std::string, std::string>> json = {{"authorization", "Bearer " + alice.token},
                                                                   {"content-type", "application/json"}};
    std::vector<std::int32_t> waiting;
    for (int i = 0; i < chats; ++i)
        waiting.push_back(
            client.submit("POST", "/api/kb/" + kb + "/chat", json, R"({"message":"is anyone there?","stream":true})"));
    // Forty requests recorded by the fake service means every chat's handler has started and is
    // waiting.
    ASSERT_TRUE(client.run_until([&] { return fake->requests().size() >= static_cast<std::size_t>(chats); }))
        << fake->requests().size() << " of " << chats << " chats reached the model service";
    const auto health = client.submit("GET", "/api/health");
    // The health probe must finish within 5 seconds while all forty streams are still open.
    ASSERT_TRUE(client.run_until([&] { return client.result(health).closed; }, std::chrono::seconds(5)));
    EXPECT_EQ(client.result(health).status, 200);
    // A reset_code of 0 means the probe's stream ended normally and was not reset.
    EXPECT_EQ(client.result(health).reset_code, 0u);
    for (auto id : waiting)
        EXPECT_FALSE(client.result(id).closed) << id;
}

// Leaving the scope destroys the H2Client, which closes its connection while the chat is still
// streaming.
TEST_F(H2ApiTest, ClosingTheConnectionDropsTheStreamedAnswer)
{
    const auto kb = create_kb(alice, "gone", "private");
    fake->set_chat_fault(FakeOpenAi::Fault::stream_hang);
    std::size_t during = 0;
    {
        H2Client client(backend_port);
        const auto chat =
            client.submit("POST", "/api/kb/" + kb + "/chat",
                          {{"authorization", "Bearer " + alice.token}, {"content-type", "application/json"}},
                          R"({"message":"anyone?","stream":true})");
        ASSERT_TRUE(client.run_until([&] { return client.result(chat).body.find(" world") != std::string::npos; }));
        during = fake->open_connections(); // the chat's own, beside the embeddings client's kept one
        ASSERT_GE(during, 1u);
    }
    // The backend lets go of the model service's stream once its client has gone.
    EXPECT_TRUE(fake->wait_for_open_connections(during - 1));
}

TEST_F(H2ApiTest, ClosingTheConnectionEndsAWholeChatsModelCalls)
{
    // A whole answer is cancelled like a streamed one: the stalled embeddings call ends, and
    // neither the keyword search nor the chat call follows it.
    const auto kb = create_kb(alice, "whole", "private");
    // Only embeddings hang, so the chat's first model call stalls, and any keyword search or chat
    // call could only follow it.
    fake->set_embeddings_fault(FakeOpenAi::Fault::hang);
    fake->clear_requests();
    std::size_t during = 0;
    {
        H2Client client(backend_port);
        client.submit("POST", "/api/kb/" + kb + "/chat",
                      {{"authorization", "Bearer " + alice.token}, {"content-type", "application/json"}},
                      R"({"message":"anyone?"})");
        // The test waits until the embeddings request has reached the fake service before dropping
        // the client.
        ASSERT_TRUE(client.run_until([&] { return !fake->requests().empty(); }));
        during = fake->open_connections();
        ASSERT_GE(during, 1u);
    }
    EXPECT_TRUE(fake->wait_for_open_connections(during - 1));
    // The 300 ms pause gives any follow-up call time to arrive before the test checks that only
    // the embeddings request was recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(fake->requests().size(), 1u);
    EXPECT_EQ(fake->requests()[0].target, "/v1/embeddings");
    const std::string out = backend->stdout_text();
    // Cancelling the chat must not log the fallback search or any ERROR line.
    EXPECT_EQ(out.find("falling back to LIKE search"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST_F(H2ApiTest, MalformedConnectionHarmsNoOther)
{
    // One HTTP/1.1 connection and one HTTP/2 connection are used before the bad connections and
    // again after them, to show that neither was affected.
    HttpConnection keep_alive;
    ASSERT_EQ(keep_alive.request("GET", "/health").status, 200);
    H2Client neighbour(backend_port);
    const auto first = neighbour.submit("GET", "/health");
    ASSERT_TRUE(neighbour.run_until_done());
    ASSERT_EQ(neighbour.result(first).status, 200);

    // The preface followed by an empty SETTINGS frame on stream 0 is the smallest valid opening.
    const std::string open = std::string(preface) + h2::frame(h2::settings, 0, 0, "");
    std::string ping_flood = open;
    // 2000 PING frames, each with an 8-byte payload, follow the opening in a single send.
    for (int i = 0; i < 2000; ++i)
        ping_flood += h2::frame(h2::ping, 0, 0, "12345678");
    // The cases are: a wrong preface, DATA on stream 0, HEADERS on stream 1 whose block cannot be
    // decoded, and the PING burst. Each must end with a closed connection and a GOAWAY with a
    // non-zero error code.
    const std::string bad_frames[] = {
        "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
        open + h2::frame(h2::data, 0, 0, "x"),
        open + h2::frame(h2::headers, h2::end_headers, 1, "\xff\xff\xff\xff"),
        ping_flood,
    };
    for (const auto& bytes : bad_frames) {
        auto got = h2::exchange(backend_port, bytes);
        EXPECT_TRUE(got.closed);
        const auto* goaway = h2::find(got.frames, h2::goaway);
        ASSERT_NE(goaway, nullptr);
        EXPECT_NE(h2::goaway_error(*goaway), 0u);
    }

    EXPECT_EQ(keep_alive.request("GET", "/health").status, 200);
    const auto second = neighbour.submit("GET", "/health");
    ASSERT_TRUE(neighbour.run_until_done());
    EXPECT_EQ(neighbour.result(second).status, 200);
    EXPECT_TRUE(backend->running());
}

} // namespace
} // namespace zelvo::test
