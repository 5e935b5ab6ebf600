// The vector store's key-to-knowledge-base table against a plain map: random assignments,
// releases, moves and forgotten knowledge bases over near and far keys, the key lists that exact
// searches walk (each key once, only its own), and releases and revivals around compaction.
#include "vector_store/kb_membership.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using zelvo::KbMembership;

std::vector<std::uint64_t> keys_of(const KbMembership& table, std::string_view kb)
{
    std::vector<std::uint64_t> keys;
    table.for_each_key(table.number_of(kb), [&](std::uint64_t key) { keys.push_back(key); });
    return keys;
}

// What the table must say of every key and knowledge base, from the plain map.
void expect_same(const KbMembership& table, const std::map<std::uint64_t, std::string>& model,
                 const std::vector<std::string>& kbs, const std::vector<std::uint64_t>& probes, int step)
{
    for (std::uint64_t key : probes) {
        auto it = model.find(key);
        const auto kb = table.kb_of(key);
        if (it == model.end()) {
            ASSERT_EQ(kb, 0u) << "step " << step << " key " << key;
        } else {
            ASSERT_NE(kb, 0u) << "step " << step << " key " << key;
            ASSERT_EQ(table.kb_id_of(kb), it->second) << "step " << step << " key " << key;
        }
    }
    for (const std::string& kb : kbs) {
        std::vector<std::uint64_t> expected;
        for (const auto& [key, owner] : model)
            if (owner == kb) expected.push_back(key);
        auto listed = keys_of(table, kb);
        std::sort(listed.begin(), listed.end());
        ASSERT_EQ(listed, expected) << "step " << step << " kb " << kb;
        ASSERT_EQ(table.count(table.number_of(kb)), expected.size()) << "step " << step << " kb " << kb;
    }
}

TEST(KbMembership, AgreesWithAPlainMapUnderRandomChanges)
{
    const std::vector<std::string> kbs = {"kb-a", "kb-b", "kb-c", ""};
    // Dense keys, keys around a page edge and keys beyond the paged range.
    std::vector<std::uint64_t> probes;
    for (std::uint64_t k = 0; k < 3000; ++k)
        probes.push_back(k);
    for (std::uint64_t k :
         {std::uint64_t(1) << 26, (std::uint64_t(1) << 26) + 1, std::uint64_t(1) << 40, ~std::uint64_t(0) - 1})
        probes.push_back(k);

    std::mt19937_64 random(7);
    KbMembership table;
    std::map<std::uint64_t, std::string> model;
    for (int step = 0; step < 60000; ++step) {
        const std::uint64_t key = probes[random() % probes.size()];
        const std::string& kb = kbs[random() % kbs.size()];
        switch (random() % 100) {
        case 0: // rare: a whole knowledge base goes
            table.forget(kb);
            std::erase_if(model, [&](const auto& entry) { return entry.second == kb; });
            break;
        default:
            if (random() % 2) {
                table.assign(key, kb);
                model[key] = kb;
            } else {
                table.release(key);
                model.erase(key);
            }
        }
        if (step % 5000 == 0 || step == 59999) expect_same(table, model, kbs, probes, step);
    }
}

TEST(KbMembership, ReleasedKeysLeaveTheListsAndRevivedOnesComeBackOnce)
{
    KbMembership table;
    for (std::uint64_t key = 1; key <= 1000; ++key)
        table.assign(key, key % 2 ? "odd" : "even");
    // Enough releases to compact the list; then half of them come back.
    for (std::uint64_t key = 1; key <= 1000; key += 2)
        table.release(key);
    for (std::uint64_t key = 1; key <= 500; key += 2)
        table.assign(key, "odd");
    table.assign(999, "odd");
    table.assign(999, "odd"); // assigning twice changes nothing

    std::vector<std::uint64_t> expected;
    for (std::uint64_t key = 1; key <= 500; key += 2)
        expected.push_back(key);
    expected.push_back(999);
    auto odd = keys_of(table, "odd");
    std::sort(odd.begin(), odd.end());
    EXPECT_EQ(odd, expected);
    EXPECT_EQ(table.count(table.number_of("odd")), expected.size());
    EXPECT_EQ(keys_of(table, "even").size(), 500u);

    // A key moved to another knowledge base is listed there only.
    table.assign(2, "odd");
    EXPECT_EQ(table.kb_id_of(table.kb_of(2)), "odd");
    auto even = keys_of(table, "even");
    EXPECT_EQ(std::count(even.begin(), even.end(), 2u), 0);
    EXPECT_EQ(table.count(table.number_of("even")), 499u);

    // Forgetting a knowledge base frees its number for the next one, with none of its keys.
    table.forget("even");
    EXPECT_EQ(table.number_of("even"), 0u);
    EXPECT_EQ(table.kb_of(4), 0u);
    table.assign(7000, "new");
    EXPECT_EQ(keys_of(table, "new"), std::vector<std::uint64_t>{7000});
    EXPECT_EQ(table.kb_of(4), 0u);
    EXPECT_EQ(table.kb_of(6), 0u);
}

TEST(KbMembership, UnknownKnowledgeBasesAndKeysHoldNothing)
{
    KbMembership table;
    table.release(5);
    table.forget("none");
    EXPECT_EQ(table.number_of("none"), 0u);
    EXPECT_EQ(table.count(0), 0u);
    EXPECT_TRUE(keys_of(table, "none").empty());
    table.assign(5, "kb");
    EXPECT_EQ(table.count(table.number_of("kb")), 1u);
    EXPECT_TRUE(keys_of(table, "none").empty());
    EXPECT_EQ(table.kb_of(6), 0u);
    EXPECT_EQ(table.kb_of(std::uint64_t(1) << 50), 0u);
}

} // namespace
