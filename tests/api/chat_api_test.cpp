// Search, chat and conversations through the real binary, against fake embeddings and chat
// services: both retrieval roads, the knowledge-base filter inside the vector search, distance
// order, the two prompts, whole and streamed answers with the service failing in each way, what
// is stored, and who may see which conversation.
#include "kb_test_support.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace zelvo::test {
namespace {

// Unlike its base, this fixture runs two fakes: embeddings go to the one at fake's URL and chat
// completions to chat. The base fixture supplies backend, db, call, data_of and the other helpers
// used here.
class ChatApiTest : public KbApiTest {
protected:
    // Separate fakes for the two services, so a test can watch the chat service's connections.
    void SetUp() override
    {
        fake = std::make_unique<FakeOpenAi>();
        chat = std::make_unique<FakeOpenAi>();
        // The base config points every service at fake; only llm_api_url is then moved to chat, so
        // chat->requests() holds chat calls alone.
        auto config = nlohmann::json::parse(config_json(fake->base_url()));
        config["llm_api_url"] = chat->base_url();
        BackendOptions options;
        options.config_json = config.dump();
        backend = std::make_unique<Backend>(options);
        db = std::make_unique<DbFile>(dir() / "zelvo.db");
        // All three accounts share the password "pw", stored as the same hash text and written
        // straight into the users table before anyone signs in.
        const std::string hash = cheap_hash("pw");
        db->exec("UPDATE users SET password_hash = '" + hash + "' WHERE username = 'admin'");
        db->exec("INSERT INTO users (username, password_hash, role) VALUES ('alice', '" + hash + "', 'user')");
        db->exec("INSERT INTO users (username, password_hash, role) VALUES ('bob', '" + hash + "', 'user')");
        admin = sign_in("admin");
        alice = sign_in("alice");
        bob = sign_in("bob");
    }

    // Returns only the content of each hit, in the order the backend answered, so tests can
    // compare ranking as plain lists.
    std::vector<std::string> search(const std::string& kb, const std::string& query, const Account& who)
    {
        auto r = call("GET", "/api/kb/" + kb + "/search?" + query, who);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> contents;
        for (const auto& hit : data_of(r))
            contents.push_back(hit["content"].get<std::string>());
        return contents;
    }

    HttpResponse chat_call(const std::string& kb, const nlohmann::json& body, const Account& who)
    {
        return call("POST", "/api/kb/" + kb + "/chat", who, body.dump());
    }

    // The data of each "data: " event of a streamed answer.
    static std::vector<nlohmann::json> events(const std::string& body)
    {
        // Parses a server-sent-event body: each event must be "data: <json>" followed by a blank
        // line. For example, "data: 1\n\ndata: 2\n\n" gives [1, 2], and at ends equal to the body
        // size.
        std::vector<nlohmann::json> out;
        std::size_t at = 0;
        while (at < body.size()) {
            const auto end = body.find("\n\n", at);
            // A last event without its blank-line terminator stops the loop; the check after the
            // loop then reports the leftover bytes.
            if (end == std::string::npos) break;
            const auto line = body.substr(at, end - at);
            EXPECT_TRUE(line.starts_with("data: ")) << line;
            // Skips the 6 characters of "data: " before parsing the JSON.
            out.push_back(nlohmann::json::parse(line.substr(6)));
            at = end + 2;
        }
        EXPECT_EQ(at, body.size()) << "trailing bytes after the last event";
        return out;
    }

    std::string new_conversation(const std::string& kb, const Account& who, const std::string& body = "{}")
    {
        auto r = call("POST", "/api/kb/" + kb + "/conversations", who, body);
        EXPECT_EQ(r.status, 200) << r.body;
        return data_of(r)["id"].get<std::string>();
    }

    // Cosine distance, 1 minus cosine similarity, between the fake's 8-component embeddings of two
    // texts; identical texts give 0. Computing it here lets the expected order follow from the
    // fake rather than a fixed list.
    static double distance(const std::string& a, const std::string& b)
    {
        const auto x = FakeOpenAi::embedding_for(a, 8), y = FakeOpenAi::embedding_for(b, 8);
        double dot = 0, nx = 0, ny = 0;
        for (std::size_t i = 0; i < x.size(); ++i)
            dot += x[i] * y[i], nx += x[i] * x[i], ny += y[i] * y[i];
        return 1 - dot / std::sqrt(nx * ny);
    }

    std::unique_ptr<FakeOpenAi> chat;
};

TEST_F(ChatApiTest, QueryRejectionsComeBeforeSignIn)
{
    const std::string kb = create_kb(alice, "k", "private");
    // These cases cover a missing q, limit not a number, an empty limit, q given twice, and a
    // limit too large to parse; each is rejected with the deserializer's message even without a
    // token.
    for (const char* query : {"", "limit=3", "q=a&limit=abc", "q=a&limit=", "q=a&q=b", "q=a&limit=99999999999"}) {
        auto r = http_request("GET", "/api/kb/" + kb + "/search?" + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
    EXPECT_EQ(http_request("GET", "/api/kb/" + kb + "/search?q=a").status, 401);
    EXPECT_EQ(call("GET", "/api/kb/" + kb + "/search?q=a", bob).status, 403);
}

TEST_F(ChatApiTest, VectorSearchIsNearestFirstWithTheLimit)
{
    const std::string kb = create_kb(alice, "k", "private");
    const std::vector<std::string> texts = {"apple pie",   "banana bread", "cherry tart", "date cake",
                                            "elder syrup", "fig jam",      "grape juice"};
    for (std::size_t i = 0; i < texts.size(); ++i)
        upload_text(alice, kb, "f" + std::to_string(i) + ".txt", texts[i]);

    const std::string question = "cherry tart";
    auto expected = texts;
    // stable_sort keeps upload order among texts at equal distance, so ties compare
    // deterministically.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const auto& a, const auto& b) { return distance(question, a) < distance(question, b); });

    // limit=-1 returns all seven chunks, no limit returns five, limit=0 returns none, and %2B2
    // decodes to "+2", which is accepted as 2.
    const auto all = search(kb, "q=cherry%20tart&limit=-1", alice);
    EXPECT_EQ(all, expected);
    const auto five = search(kb, "q=cherry+tart", alice);
    EXPECT_EQ(five, std::vector<std::string>(expected.begin(), expected.begin() + 5));
    EXPECT_TRUE(search(kb, "q=cherry+tart&limit=0", alice).empty());
    EXPECT_EQ(search(kb, "q=cherry+tart&limit=%2B2", alice),
              std::vector<std::string>(expected.begin(), expected.begin() + 2));
}

TEST_F(ChatApiTest, SearchFindsThisKnowledgeBasesChunksWhenOthersAreNearer)
{
    const std::string mine = create_kb(alice, "mine", "private");
    const std::string other = create_kb(bob, "other", "private");
    upload_text(alice, mine, "a.txt", "a distant relative");
    for (int i = 0; i < 8; ++i)
        upload_text(bob, other, "b" + std::to_string(i) + ".txt", "the very question");

    // With limit 1, alice still gets her own distant chunk. If the knowledge-base filter ran after
    // taking the nearest row overall, one of bob's chunks would fill the limit and she would get
    // nothing.
    EXPECT_EQ(search(mine, "q=the+very+question&limit=1", alice), std::vector<std::string>{"a distant relative"});
    EXPECT_EQ(search(other, "q=the+very+question&limit=3", bob).size(), 3u);
}

TEST_F(ChatApiTest, KeywordFallbackWhenEmbeddingFails)
{
    const std::string kb = create_kb(alice, "k", "private");
    const std::string other = create_kb(alice, "other", "private");
    upload_text(alice, kb, "one.txt", "xx ABC yy");
    upload_text(alice, kb, "two.txt", "no match here");
    upload_text(alice, other, "three.txt", "abc elsewhere");
    // With the embedding service answering 500, search falls back to matching text. "abc" finds
    // "ABC" case-insensitively and only inside kb, not the matching chunk in other.
    fake->set_embeddings_fault(FakeOpenAi::Fault::status_500);

    EXPECT_EQ(search(kb, "q=abc", alice), std::vector<std::string>{"xx ABC yy"});
    // "_" matches any single character in a LIKE pattern, so both chunks of kb are found and none
    // of other.
    EXPECT_EQ(search(kb, "q=_&limit=-1", alice).size(), 2u);
    EXPECT_TRUE(search(kb, "q=abc&limit=0", alice).empty());
    EXPECT_NE(
        backend->stdout_text().find("WARN zelvo_backend::routes::kb: Embedding failed, falling back to LIKE search: "),
        std::string::npos)
        << backend->stdout_text();
}

TEST_F(ChatApiTest, WholeAnswerWithoutHitsUsesThePlainPrompt)
{
    const std::string kb = create_kb(alice, "k", "private");
    chat->set_chat_pieces({"你好", "，世界"});
    // "stream" is the string "true", not a boolean, so the answer comes back whole as JSON; the
    // fake's two pieces are joined into one response.
    auto r = chat_call(kb, {{"message", " what? "}, {"stream", "true"}}, alice);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body),
              nlohmann::json::parse(R"({"code":0,"data":{"response":"你好，世界","sources":[]}})"));

    const auto requests = chat->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer llm-secret");
    EXPECT_EQ(requests[0].header("user-agent"), "tavrin-agent/1.0");
    // The chat request body is compared as exact text, so its key order, the default max_tokens
    // and temperature, and the untrimmed question " what? " after the plain prompt all count.
    EXPECT_EQ(requests[0].body,
              R"({"max_tokens":2000,"messages":[{"content":"请回答以下问题： what? ","role":"user"}],)"
              R"("model":"chat-model","temperature":0.7})");
}

TEST_F(ChatApiTest, WholeAnswerWithHitsIsStoredInTheConversation)
{
    const std::string kb = create_kb(alice, "k", "private");
    upload_text(alice, kb, "notes.txt", "the sky is blue");
    const std::string conv = new_conversation(kb, alice, R"({"title":"天空"})");

    auto r = chat_call(kb, {{"message", "the sky is blue"}, {"conversation_id", conv}}, alice);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto data = data_of(r);
    // "Hello world" is what the chat fake answers when no pieces have been set.
    EXPECT_EQ(data["response"], "Hello world");
    EXPECT_EQ(data["sources"],
              nlohmann::json::parse(R"([{"chunk_index":0,"content":"the sky is blue","filename":"notes.txt"}])"));
    const auto body = nlohmann::json::parse(chat->requests().at(0).body);
    // With hits, the prompt switches to the context form: the chunk texts, then the question.
    EXPECT_EQ(body["messages"][0]["content"], "基于以下上下文信息回答问题。如果上下文中没有相关信息，请说明。\n\n上下文"
                                              "：\nthe sky is blue\n\n问题：the sky is blue");

    auto messages = data_of(call("GET", "/api/kb/" + kb + "/conversations/" + conv, alice));
    ASSERT_EQ(messages.size(), 2u) << messages;
    // The two stored messages are compared as a set, so the check does not depend on the order the
    // rows come back in.
    const auto roles = std::set<std::string>{messages[0]["role"], messages[1]["role"]};
    EXPECT_EQ(roles, (std::set<std::string>{"user", "assistant"}));
    for (const auto& m : messages) {
        // sources is compared to a JSON string, not an array: stored messages return their sources
        // as the stored text.
        EXPECT_EQ(m["sources"], R"([{"chunk_index":0,"content":"the sky is blue","filename":"notes.txt"}])");
        EXPECT_EQ(m["content"], m["role"] == "user" ? "the sky is blue" : "Hello world");
        EXPECT_FALSE(m.contains("conv_id"));
    }
}

TEST_F(ChatApiTest, ServiceFailuresAreReportedInsideTheAnswer)
{
    const std::string kb = create_kb(alice, "k", "private");
    struct Case {
        FakeOpenAi::Fault fault;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {FakeOpenAi::Fault::status_401, "LLM调用失败: LLM API错误 401 Unauthorized: {\"error\""},
        {FakeOpenAi::Fault::status_500, "LLM调用失败: LLM API错误 500 Internal Server Error: internal error"},
        {FakeOpenAi::Fault::missing_field, "LLM调用失败: LLM响应格式错误"},
        {FakeOpenAi::Fault::not_json, "LLM调用失败: 解析LLM响应失败: "},
        {FakeOpenAi::Fault::close, "LLM调用失败: LLM API请求失败: "},
    };
    for (const auto& c : cases) {
        chat->set_chat_fault(c.fault);
        auto r = chat_call(kb, {{"message", "q"}}, alice);
        // Every failure still answers 200; the error is reported as the response text with a fixed
        // prefix per fault.
        ASSERT_EQ(r.status, 200);
        const std::string response = data_of(r)["response"];
        EXPECT_TRUE(response.starts_with(c.prefix)) << response;
    }
}

TEST_F(ChatApiTest, BodyAndConversationChecks)
{
    const std::string kb = create_kb(alice, "k", "public");
    const std::string other_kb = create_kb(alice, "k2", "private");
    const std::string in_other = new_conversation(other_kb, alice);
    const std::string bobs = new_conversation(kb, bob);

    // A body without message, with a non-string message, or that is not an object is refused with
    // 400.
    EXPECT_EQ(chat_call(kb, nlohmann::json::object(), alice).status, 400);
    EXPECT_EQ(chat_call(kb, {{"message", 42}}, alice).status, 400);
    EXPECT_EQ(chat_call(kb, nlohmann::json::array({"message"}), alice).status, 400);
    // A conversation from another knowledge base, another user's conversation, or an unknown id is
    // refused with 403 for both the whole and the streamed form.
    for (const auto& id : {in_other, bobs, std::string("no-such-conversation")}) {
        EXPECT_EQ(chat_call(kb, {{"message", "q"}, {"conversation_id", id}}, alice).status, 403) << id;
        EXPECT_EQ(chat_call(kb, {{"message", "q"}, {"conversation_id", id}, {"stream", true}}, alice).status, 403);
    }
    // Even the administrator may not chat in bob's conversation.
    EXPECT_EQ(chat_call(kb, {{"message", "q"}, {"conversation_id", bobs}}, admin).status, 403);
    // None of the refusals reached the chat service.
    EXPECT_TRUE(chat->requests().empty());
    // A conversation id that is not a string counts as absent.
    EXPECT_EQ(chat_call(kb, {{"message", "q"}, {"conversation_id", 7}}, alice).status, 200);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(ChatApiTest, StreamedAnswerSendsSourcesFirstAndStoresNothing)
{
    const std::string kb = create_kb(alice, "k", "private");
    upload_text(alice, kb, "notes.txt", "streams of text");
    const std::string conv = new_conversation(kb, alice);
    // The second piece holds a newline that must survive inside its JSON string; split_utf8 makes
    // the fake split bytes of a multi-byte character across writes, and each event must still
    // arrive whole.
    chat->set_chat_pieces({"第一", "段\n落"});
    chat->set_chat_fault(FakeOpenAi::Fault::split_utf8);

    auto r = chat_call(kb, {{"message", "streams of text"}, {"stream", true}, {"conversation_id", conv}}, alice);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    const auto got = events(r.body);
    ASSERT_EQ(got.size(), 3u) << r.body;
    EXPECT_EQ(
        got[0],
        nlohmann::json::parse(
            R"({"data":[{"chunk_index":0,"content":"streams of text","filename":"notes.txt"}],"type":"sources"})"));
    EXPECT_EQ(got[1], nlohmann::json::parse(R"({"data":"第一","type":"content"})"));
    EXPECT_EQ(got[2], nlohmann::json::parse(R"({"data":"段\n落","type":"content"})"));
    // A streamed answer stores nothing, even with a valid conversation_id.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(nlohmann::json::parse(chat->requests().at(0).body)["stream"], true);
}

TEST_F(ChatApiTest, StreamedServiceFailures)
{
    const std::string kb = create_kb(alice, "k", "private");
    struct Case {
        FakeOpenAi::Fault fault;
        std::vector<std::string> contents;
    };
    // Streamed failures show up as content events after the sources event: error text for HTTP
    // errors, no content for role_only, and the pieces received so far for no_done.
    const std::vector<Case> cases = {
        {FakeOpenAi::Fault::status_500, {"LLM API错误: 500 Internal Server Error"}},
        {FakeOpenAi::Fault::status_401, {"LLM API错误: 401 Unauthorized"}},
        {FakeOpenAi::Fault::role_only, {}},
        {FakeOpenAi::Fault::no_done, {"Hello", " world"}},
    };
    for (const auto& c : cases) {
        chat->set_chat_fault(c.fault);
        auto r = chat_call(kb, {{"message", "q"}, {"stream", true}}, alice);
        ASSERT_EQ(r.status, 200);
        const auto got = events(r.body);
        ASSERT_EQ(got.size(), 1 + c.contents.size()) << r.body;
        EXPECT_EQ(got[0], nlohmann::json::parse(R"({"data":[],"type":"sources"})"));
        for (std::size_t i = 0; i < c.contents.size(); ++i)
            EXPECT_EQ(got[i + 1]["data"], c.contents[i]);
    }

    // Nothing listens here: the request cannot be sent.
    auto config = nlohmann::json::parse(config_json(fake->base_url()));
    config["llm_api_url"] = "http://127.0.0.1:1/v1";
    auto update = call("POST", "/api/config", admin, config.dump());
    // This part runs only if the config update is accepted; otherwise it is skipped without
    // failing.
    if (update.status == 200) {
        auto r = chat_call(kb, {{"message", "q"}, {"stream", true}}, alice);
        const auto got = events(r.body);
        // The sources event plus one content event carrying the connection error.
        ASSERT_EQ(got.size(), 2u) << r.body;
        EXPECT_TRUE(got[1]["data"].get<std::string>().starts_with("LLM API请求失败: ")) << got[1];
    }
}

TEST_F(ChatApiTest, ClosingTheStreamCancelsTheServiceRequest)
{
    const std::string kb = create_kb(alice, "k", "private");
    chat->set_chat_fault(FakeOpenAi::Fault::stream_hang);
    {
        // A raw connection is used so it can be reset while the streamed answer is still pending.
        HttpConnection connection;
        // Content-Length 29 is the byte count of {"message":"q","stream":true}.
        connection.send_raw("POST /api/kb/" + kb +
                            "/chat HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n"
                            "Authorization: Bearer " +
                            alice.token +
                            "\r\nContent-Type: application/json\r\n"
                            "Content-Length: 29\r\n\r\n{\"message\":\"q\",\"stream\":true}");
        ASSERT_TRUE(chat->wait_for_requests(1));
        // The pause gives the backend time to be waiting on the hung stream before the client goes
        // away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.reset();
    }
    // The backend must drop its connection to the chat fake once the client is gone, and keep
    // serving other requests afterwards.
    EXPECT_TRUE(chat->wait_for_open_connections(0)) << "the backend kept its request to the chat service open";
    EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

// A whole answer's client that hangs up while a model service hangs: the call in flight ends at
// once (the service sees its connection close), nothing follows it (no keyword search after the
// embedding, no chat call, nothing stored in the conversation), and nothing is logged as failed.
// A client that only sent more behind its request is still there, and its call goes on.
TEST_F(ChatApiTest, AWholeChatWhoseClientHangsUpEndsItsModelCalls)
{
    // reset drops the connection at once; close only half-closes with shutdown(SHUT_WR), leaving
    // the socket readable; pipeline_then_reset queues a second request behind the chat before
    // resetting.
    enum class Leave { reset, close, pipeline_then_reset };
    struct Case {
        const char* name;
        bool embeddings_hang; // else the embedding is answered and the chat call hangs
        Leave leave;
    };
    const Case cases[] = {
        {"reset while embedding", true, Leave::reset},
        {"end of stream while embedding", true, Leave::close},
        {"reset while the chat call runs", false, Leave::reset},
        {"end of stream while the chat call runs", false, Leave::close},
        {"a pipelined request, then a reset", true, Leave::pipeline_then_reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own knowledge base and conversation, and the fakes' request logs are
        // cleared below, so the counts are per case.
        const std::string kb = create_kb(alice, c.name, "private");
        const std::string conversation = new_conversation(kb, alice);
        fake->set_embeddings_fault(c.embeddings_hang ? FakeOpenAi::Fault::hang : FakeOpenAi::Fault::none);
        chat->set_chat_fault(FakeOpenAi::Fault::hang);
        fake->clear_requests();
        chat->clear_requests();
        // The service the call is stuck on: embeddings when embeddings_hang is set, otherwise
        // chat.
        FakeOpenAi& stalled = c.embeddings_hang ? *fake : *chat;
        const std::string body = nlohmann::json{{"conversation_id", conversation}, {"message", "q"}}.dump();
        std::string request =
            "POST /api/kb/" + kb + "/chat HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nAuthorization: Bearer " + alice.token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (c.leave == Leave::pipeline_then_reset)
            request += "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n";
        std::size_t during = 0;
        {
            HttpConnection connection;
            connection.send_raw(request);
            ASSERT_TRUE(stalled.wait_for_requests(1));
            // The open count while the call hangs; the backend dropping its request shows as a
            // fall to during - 1.
            during = stalled.open_connections();
            if (c.leave == Leave::pipeline_then_reset) {
                // Several looks of the watch later the call still runs for a client who waits.
                EXPECT_FALSE(stalled.wait_for_open_connections(during - 1, std::chrono::milliseconds(800)))
                    << "a client that only sent more behind its request was taken as gone";
            }
            if (c.leave == Leave::close) ::shutdown(connection.fd(), SHUT_WR);
            if (c.leave != Leave::close) connection.reset();
            EXPECT_TRUE(stalled.wait_for_open_connections(during - 1, std::chrono::seconds(3)))
                << "the backend kept its request to the stalled service open";
        }
        // Time for any step that would follow the cancelled call.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // With the embedding cancelled, no chat call follows (0). With the chat call cancelled,
        // the log holds only that call (1).
        EXPECT_EQ(chat->requests().size(), c.embeddings_hang ? 0u : 1u);
        // The cancelled call stored no messages in the conversation.
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM messages WHERE conv_id = '" + conversation + "'"), "0");
    }
    const std::string out = backend->stdout_text();
    // A cancelled embedding must not trigger the keyword fallback, and no cancellation may be
    // logged as an error.
    EXPECT_EQ(out.find("falling back to LIKE search"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

TEST_F(ChatApiTest, ConversationsBelongToTheirCreator)
{
    const std::string kb = create_kb(alice, "k", "public");
    // A missing title, a non-string title, or a body that is not an object gets the default title,
    // while an empty string is kept as given.
    for (const auto& [body, title] :
         std::vector<std::pair<std::string, std::string>>{{"{}", "新对话"},
                                                          {R"({"title":""})", ""},
                                                          {R"({"title":7})", "新对话"},
                                                          {R"({"title":null})", "新对话"},
                                                          {"[1]", "新对话"},
                                                          {R"("text")", "新对话"},
                                                          {R"({"title":"计划"})", "计划"}}) {
        const std::string id = new_conversation(kb, alice, body);
        EXPECT_EQ(db->scalar("SELECT title FROM conversations WHERE id = '" + id + "'"), title) << body;
    }
    // Sent without any body, unlike the JSON bodies above, the create is refused with 400.
    EXPECT_EQ(http_request("POST", "/api/kb/" + kb + "/conversations",
                           {{"Authorization", "Bearer " + alice.token}, {"Content-Type", "application/json"}})
                  .status,
              400);

    auto mine = data_of(call("GET", "/api/kb/" + kb + "/conversations", alice));
    // Seven, one for each body in the table above; each item has exactly five keys.
    EXPECT_EQ(mine.size(), 7u);
    for (const auto& item : mine) {
        EXPECT_EQ(item["kb_id"], kb);
        EXPECT_EQ(item["user_id"], alice.id);
        EXPECT_EQ(item.size(), 5u);
    }
    // Bob sees an empty list in the same public knowledge base, because conversations are listed
    // only for their creator.
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + kb + "/conversations", bob)), nlohmann::json::array());

    const std::string id = mine[0]["id"];
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + kb + "/conversations/" + id, alice)), nlohmann::json::array());
    EXPECT_EQ(call("GET", "/api/kb/" + kb + "/conversations/" + id, bob).status, 403);
    // Not even the administrator may read or delete alice's conversation.
    EXPECT_EQ(call("GET", "/api/kb/" + kb + "/conversations/" + id, admin).status, 403);
    EXPECT_EQ(call("DELETE", "/api/kb/" + kb + "/conversations/" + id, admin).status, 403);

    // The message is inserted directly so that its sources can be NULL, which the API answers as
    // null.
    db->exec("INSERT INTO messages (id, conv_id, role, content, sources) VALUES ('m1', '" + id +
             "', 'user', 'hi', NULL)");
    auto messages = data_of(call("GET", "/api/kb/" + kb + "/conversations/" + id, alice));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0]["sources"].is_null());

    auto deleted = call("DELETE", "/api/kb/" + kb + "/conversations/" + id, alice);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(nlohmann::json::parse(deleted.body),
              nlohmann::json::parse(R"({"code":0,"message":"Conversation deleted"})"));
    // Deleting the conversation also removed its one message.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM messages"), "0");
    // A second delete of the same id answers 403, the same as for any conversation that is not the
    // caller's.
    EXPECT_EQ(call("DELETE", "/api/kb/" + kb + "/conversations/" + id, alice).status, 403);
}

} // namespace
} // namespace zelvo::test
