// The chat pieces that need no service: the event texts, the prompt templates and the ordering of
// vector hits.
#include "routes/chat_prompt.hpp"
#include "routes/chat_stream.hpp"
#include "routes/retrieval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::routes {
namespace {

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
    EXPECT_EQ(nlohmann::json(chunk_hit_to_source(hits[1])).dump(),
              R"({"chunk_index":0,"content":"two","filename":""})");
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
