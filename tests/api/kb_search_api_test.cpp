// Knowledge-base search while the knowledge bases change: the store's table of which knowledge
// base each vector belongs to after document and knowledge-base deletions and after a restart
// (it lives in memory only and is read anew from the chunk rows), and searches from several
// clients while uploads into the same knowledge base go on.
#include "kb_test_support.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zelvo::test {
namespace {

class KbSearchApiTest : public KbApiTest {
protected:
    // The backend's folder outlives the backend, so that a test can restart it.
    void SetUp() override
    {
        fake = std::make_unique<FakeOpenAi>();
        folder = std::make_unique<TempDir>();
        options.config_json = config_json(fake->base_url());
        backend = std::make_unique<Backend>(*folder, options);
        db = std::make_unique<DbFile>(dir() / "zelvo.db");
        const std::string hash = cheap_hash("pw");
        db->exec("UPDATE users SET password_hash = '" + hash + "' WHERE username = 'admin'");
        db->exec("INSERT INTO users (username, password_hash, role) VALUES ('alice', '" + hash + "', 'user')");
        alice = sign_in("alice");
    }

    void restart()
    {
        backend.reset();
        backend = std::make_unique<Backend>(*folder, options);
        alice = sign_in("alice");
    }

    // The contents of every hit, nearest first.
    std::vector<std::string> search_all(const std::string& kb, const std::string& question)
    {
        auto r = call("GET", "/api/kb/" + kb + "/search?limit=-1&q=" + question, alice);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> contents;
        for (const auto& hit : data_of(r))
            contents.push_back(hit["content"].get<std::string>());
        return contents;
    }

    static double distance(const std::string& a, const std::string& b)
    {
        const auto x = FakeOpenAi::embedding_for(a, 8), y = FakeOpenAi::embedding_for(b, 8);
        double dot = 0, nx = 0, ny = 0;
        for (std::size_t i = 0; i < x.size(); ++i)
            dot += x[i] * y[i], nx += x[i] * x[i], ny += y[i] * y[i];
        return 1 - dot / std::sqrt(nx * ny);
    }

    // `texts` ordered nearest first to `question`, as the search must answer.
    static std::vector<std::string> by_distance(std::vector<std::string> texts, const std::string& question)
    {
        std::stable_sort(texts.begin(), texts.end(),
                         [&](const auto& a, const auto& b) { return distance(question, a) < distance(question, b); });
        return texts;
    }

    std::unique_ptr<TempDir> folder;
    BackendOptions options;
};

TEST_F(KbSearchApiTest, DeletedChunksNeverComeBackAndNewUploadsAreFoundAfterARestart)
{
    const std::string kb = create_kb(alice, "kept", "private");
    const std::string gone_kb = create_kb(alice, "gone", "private");
    upload_text(alice, kb, "a.txt", "alpha one");
    const std::string doomed = upload_text(alice, kb, "b.txt", "beta two");
    upload_text(alice, kb, "c.txt", "gamma three");
    upload_text(alice, gone_kb, "d.txt", "delta four");
    EXPECT_EQ(search_all(kb, "q"), by_distance({"alpha one", "beta two", "gamma three"}, "q"));

    EXPECT_EQ(call("DELETE", "/api/kb/" + kb + "/documents/" + doomed, alice).status, 200);
    EXPECT_EQ(call("DELETE", "/api/kb/" + gone_kb, alice).status, 200);
    EXPECT_EQ(search_all(kb, "q"), by_distance({"alpha one", "gamma three"}, "q"));

    // A knowledge base made after the deletion finds only its own chunks.
    const std::string fresh = create_kb(alice, "fresh", "private");
    EXPECT_TRUE(search_all(fresh, "q").empty());
    upload_text(alice, fresh, "e.txt", "epsilon five");
    EXPECT_EQ(search_all(fresh, "q"), std::vector<std::string>{"epsilon five"});

    restart();
    EXPECT_EQ(search_all(kb, "q"), by_distance({"alpha one", "gamma three"}, "q"));
    EXPECT_EQ(search_all(fresh, "q"), std::vector<std::string>{"epsilon five"});
    upload_text(alice, kb, "f.txt", "zeta six");
    EXPECT_EQ(search_all(kb, "q"), by_distance({"alpha one", "gamma three", "zeta six"}, "q"));
    EXPECT_EQ(search_all(fresh, "q"), std::vector<std::string>{"epsilon five"});
}

// A chunk row whose vector is in the files but not in this knowledge base's rows (here: moved to
// another knowledge base behind the backend's back) is found where its row says after a restart.
TEST_F(KbSearchApiTest, TheTableIsReadFromTheChunkRowsAtStartUp)
{
    const std::string first = create_kb(alice, "first", "private");
    const std::string second = create_kb(alice, "second", "private");
    const std::string doc = upload_text(alice, first, "a.txt", "wandering text");
    upload_text(alice, first, "b.txt", "staying text");
    db->exec("UPDATE documents SET kb_id = '" + second + "' WHERE id = '" + doc + "'");
    db->exec("UPDATE chunks SET kb_id = '" + second + "' WHERE doc_id = '" + doc + "'");
    // Before the restart the rows decide what is answered: nothing of another knowledge base.
    EXPECT_EQ(search_all(first, "q"), std::vector<std::string>{"staying text"});
    EXPECT_TRUE(search_all(second, "q").empty());

    restart();
    EXPECT_EQ(search_all(first, "q"), std::vector<std::string>{"staying text"});
    EXPECT_EQ(search_all(second, "q"), std::vector<std::string>{"wandering text"});
}

TEST_F(KbSearchApiTest, SearchesDuringUploadsFromSeveralClientsSeeOnlyStoredChunks)
{
    const std::string kb = create_kb(alice, "busy", "private");
    const std::string other = create_kb(alice, "other", "private");
    for (int i = 0; i < 5; ++i)
        upload_text(alice, other, "o" + std::to_string(i) + ".txt", "other text " + std::to_string(i));

    std::atomic<bool> uploading{true};
    std::atomic<int> searches{0}, failures{0};
    std::vector<std::string> problems;
    std::set<std::string> hit_ids;
    std::mutex problems_mutex;
    auto report = [&](std::string what) {
        std::lock_guard lock(problems_mutex);
        if (problems.size() < 20) problems.push_back(std::move(what));
    };
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&, t] {
            HttpConnection connection;
            const HeaderList auth{{"Authorization", "Bearer " + alice.token}};
            for (int i = 0; uploading || i < 3; ++i) {
                const std::string limit = i % 2 ? "-1" : "5";
                auto r = connection.request(
                    "GET", "/api/kb/" + kb + "/search?limit=" + limit + "&q=t" + std::to_string(t * 1000 + i), auth);
                ++searches;
                if (r.status != 200) {
                    ++failures;
                    report("status " + std::to_string(r.status) + ": " + r.body);
                    continue;
                }
                std::set<std::string> seen;
                const auto body = nlohmann::json::parse(r.body);
                for (const auto& hit : body["data"]) {
                    const std::string content = hit["content"].get<std::string>();
                    if (!content.starts_with("busy text ")) report("a hit of another knowledge base: " + content);
                    if (!seen.insert(hit["chunk_id"].get<std::string>()).second) report("a hit twice: " + content);
                }
                std::lock_guard lock(problems_mutex);
                hit_ids.insert(seen.begin(), seen.end());
            }
        });
    }
    std::vector<std::thread> uploaders;
    for (int u = 0; u < 2; ++u) {
        uploaders.emplace_back([&, u] {
            for (int i = 0; i < 15; ++i) {
                const std::string name = "u" + std::to_string(u) + "-" + std::to_string(i);
                auto r = upload("/api/kb/" + kb + "/upload", alice, {{"file", name + ".txt", "busy text " + name}});
                if (r.status != 200) report("upload answered " + std::to_string(r.status));
            }
        });
    }
    for (auto& t : uploaders)
        t.join();
    uploading = false;
    for (auto& t : searchers)
        t.join();

    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(searches, 12);
    ASSERT_TRUE(backend->running());
    // Each hit was a chunk row of the knowledge base (uploads only add rows).
    const auto rows = chunk_rows("kb_id = '" + kb + "'");
    for (const auto& id : hit_ids)
        EXPECT_TRUE(rows.contains(id)) << id;
    // Every upload is found once the uploads are over, nearest first.
    std::vector<std::string> all;
    for (int u = 0; u < 2; ++u)
        for (int i = 0; i < 15; ++i)
            all.push_back("busy text u" + std::to_string(u) + "-" + std::to_string(i));
    EXPECT_EQ(search_all(kb, "final"), by_distance(all, "final"));
    EXPECT_EQ(backend->stdout_text().find("ERROR"), std::string::npos) << backend->stdout_text();
}

} // namespace
} // namespace zelvo::test
