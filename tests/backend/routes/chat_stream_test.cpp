// The chat pieces that need no service: the streamed-answer line decoder, the event texts, the
// prompt templates, the chat-completions request bytes and the ordering of vector hits.
#include "routes/chat_llm.hpp"
#include "routes/chat_stream.hpp"
#include "routes/retrieval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::routes {
namespace {

std::vector<std::string> feed_all(const std::vector<std::string>& chunks)
{
    LlmStreamDecoder decoder;
    std::vector<std::string> pieces;
    for (const auto& c : chunks) {
        auto got = decoder.feed(c);
        pieces.insert(pieces.end(), got.begin(), got.end());
    }
    return pieces;
}

std::string delta(std::string_view content_json)
{
    return "data: {\"choices\":[{\"delta\":{\"content\":" + std::string(content_json) + "}}]}\n";
}

struct DecoderCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
};

TEST(LlmStreamDecoder, TurnsServiceLinesIntoPieces)
{
    const std::string han = delta("\"你好\"");
    const std::size_t cut = han.find("你") + 1;  // inside the first Chinese character
    const std::vector<DecoderCase> cases = {
        {"two lines in one chunk", {delta("\"a\"") + delta("\"b\"")}, {"a", "b"}},
        {"boundary inside a character", {han.substr(0, cut), han.substr(cut)}, {"你好"}},
        {"one byte at a time", [] {
             std::vector<std::string> bytes;
             for (char c : delta("\"xyz\"")) bytes.emplace_back(1, c);
             return bytes;
         }(), {"xyz"}},
        {"CRLF line ends", {"data: {\"choices\":[{\"delta\":{\"content\":\"r\"}}]}\r\n"}, {"r"}},
        {"DONE ends and drops the rest", {delta("\"a\"") + "data: [DONE]\n" + delta("\"b\"")}, {"a"}},
        {"role-only delta yields nothing", {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"}, {}},
        {"empty content yields nothing", {delta("\"\"")}, {}},
        {"null content yields nothing", {delta("null")}, {}},
        {"number content yields nothing", {delta("7")}, {}},
        {"no blank after data:", {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, {}},
        {"other fields skipped", {"event: message\nid: 3\n: comment\n" + delta("\"k\"")}, {"k"}},
        {"not JSON skipped", {"data: {oops\n" + delta("\"ok\"")}, {"ok"}},
        {"empty choices skipped", {"data: {\"choices\":[]}\n"}, {}},
        {"invalid UTF-8 line skipped", {"data: \xff\xfe\n" + delta("\"v\"")}, {"v"}},
        {"last line without line feed dropped", {delta("\"a\"") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"}, {"a"}},
        {"piece with a line feed stays one piece", {delta("\"l1\\nl2\"")}, {"l1\nl2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed_all(c.chunks), c.pieces) << c.name;
}

TEST(LlmStreamDecoder, StopsFeedingAfterDone)
{
    LlmStreamDecoder decoder;
    EXPECT_TRUE(decoder.feed("data: [DONE]\n").empty());
    EXPECT_TRUE(decoder.done());
    EXPECT_TRUE(decoder.feed(delta("\"late\"")).empty());
}

TEST(ChatEvents, AreOneDataLineWithSortedKeys)
{
    EXPECT_EQ(sse_sources_event(nlohmann::json::array()), "data: {\"data\":[],\"type\":\"sources\"}\n\n");
    EXPECT_EQ(sse_content_event("a\nb"), "data: {\"data\":\"a\\nb\",\"type\":\"content\"}\n\n");
}

TEST(ChatPrompt, UsesTheTemplateForContextAndForNone)
{
    EXPECT_EQ(build_chat_prompt("", " q "), "请回答以下问题： q ");
    EXPECT_EQ(build_chat_prompt("c1\n\nc2", "q?"),
              "基于以下上下文信息回答问题。如果上下文中没有相关信息，请说明。\n\n上下文：\nc1\n\nc2\n\n问题：q?");
}

TEST(ChatPrompt, JoinsHitContentsWithBlankLines)
{
    std::vector<db::ChunkHit> hits(3);
    hits[0].content = "one";
    hits[1].content = "two";
    hits[2].content = "three";
    EXPECT_EQ(build_context(hits), "one\n\ntwo\n\nthree");
    EXPECT_EQ(build_context({}), "");
    EXPECT_EQ(nlohmann::json(chunk_hit_to_source(hits[1])).dump(), R"({"chunk_index":0,"content":"two","filename":""})");
}

TEST(ChatRequest, IsTheCompactBodyWithHeadersInOrder)
{
    Config config = Config::defaults();
    config.llm_api_url = "http://127.0.0.1:9/v1/";
    config.llm_api_key = "k";
    config.llm_model = "m";
    const auto whole = build_llm_request(config, "p", false);
    EXPECT_EQ(whole.url, "http://127.0.0.1:9/v1//chat/completions");
    ASSERT_EQ(whole.headers.size(), 2u);
    EXPECT_EQ(whole.headers[0].name, "Authorization");
    EXPECT_EQ(whole.headers[0].value, "Bearer k");
    EXPECT_EQ(whole.headers[1].name, "Content-Type");
    EXPECT_EQ(whole.headers[1].value, "application/json");
    EXPECT_EQ(whole.body,
              R"({"max_tokens":2000,"messages":[{"content":"p","role":"user"}],"model":"m","temperature":0.7})");
    EXPECT_EQ(build_llm_request(config, "p", true).body,
              R"({"max_tokens":2000,"messages":[{"content":"p","role":"user"}],"model":"m","stream":true,"temperature":0.7})");
}

TEST(Retrieval, OrdersHitsNearestFirstAndDropsUnranked)
{
    std::vector<db::ChunkHit> hits(3);
    hits[0].chunk_id = "c";
    hits[1].chunk_id = "a";
    hits[2].chunk_id = "x";
    const auto ordered = order_hits(hits, {"a", "b", "c"});
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].chunk_id, "a");
    EXPECT_EQ(ordered[1].chunk_id, "c");
}

TEST(Retrieval, LimitsForBothRoads)
{
    EXPECT_EQ(HitLimit::from_limit(-1).vector_k, UINT64_MAX);
    EXPECT_EQ(HitLimit::from_limit(-1).like_limit, -1);
    EXPECT_EQ(HitLimit::from_limit(0).vector_k, 0u);
    EXPECT_EQ(HitLimit::from_top_k(5).like_limit, 5);
    EXPECT_EQ(HitLimit::from_top_k(0xFFFFFFFFull).like_limit, -1);
    EXPECT_EQ(HitLimit::from_top_k(0x100000003ull).like_limit, 3);
}

} // namespace
} // namespace zelvo::routes
