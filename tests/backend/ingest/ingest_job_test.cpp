// The ingestion job on a real state (an in-memory database, a vector store in a temporary
// folder, the fake embeddings service held while the test looks): a cancelled wait does not
// reach the job, at most one ingestion per pool thread runs at once, and a chain's files are
// ingested one after another in the order they were added.
#include "ingest/ingest.hpp"

#include "db/db.hpp"
#include "state/app_state.hpp"
#include "support/fake_openai.hpp"
#include "support/run_on.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace zelvo {
namespace {

namespace asio = boost::asio;
using ingest::ChunkFailure;
using ingest::IngestOutcome;
using ingest::StoredUpload;

constexpr const char* kb_id = "kb-1";

class IngestJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The embeddings client runs on a thread of its own, as on a server's worker.
        service_thread = std::thread([this] { service.run(); });
        auto conn = db::Connection::open(":memory:");
        ASSERT_TRUE(conn) << conn.error().describe();
        ASSERT_TRUE(db::create_tables(*conn));
        ASSERT_TRUE(db::insert_knowledge_base(*conn, kb_id, "notes", "", 1, "private"));
        raw_db = conn->get();
        auto embedder = Embedder::create(service.get_executor(), fake.base_url(), "key", "embed-model");
        ASSERT_TRUE(embedder) << embedder.error();
        auto store = VectorStore::open(8, (dir.path() / "index.usearch").string());
        ASSERT_TRUE(store) << store.error();
        Config config;
        config.embed_api_url = fake.base_url();
        config.embed_model = "embed-model";
        config.embed_dimensions = 8;
        config.chunk_size = 100;
        config.chunk_overlap = 10;
        state = std::make_shared<AppState>(std::make_shared<AsyncMutex<db::Connection>>(std::move(*conn)), config,
                                           *embedder, nullptr, *store);
    }

    void TearDown() override
    {
        // Every job has ended; the embeddings client goes once its thread no longer runs it.
        fake.hold_embeddings(false);
        work.reset();
        service.stop();
        service_thread.join();
        state.reset();
    }

    // A text file of several chunks, stored under the name it is ingested as.
    StoredUpload stored_text(const std::string& name)
    {
        std::string text;
        for (int i = 0; i < 5; ++i)
            text += "Line " + std::to_string(i) + " of " + name + ", long enough to fill a part of a chunk.\n";
        dir.write(name, text);
        return StoredUpload{kb_id, "doc-" + name, name, dir.path() / name, static_cast<std::int64_t>(text.size())};
    }

    std::string scalar(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }

    std::size_t vectors_of_kb()
    {
        return test::run_on(io, [this]() -> asio::awaitable<std::size_t> {
            auto store = co_await state->vector_store->lock_shared();
            co_return store->kb_size(kb_id);
        }());
    }

    test::FakeOpenAi fake;
    test::TempDir dir;
    asio::io_context service;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{service.get_executor()};
    std::thread service_thread;
    asio::io_context io; // the caller's context, as a connection's
    sqlite3* raw_db = nullptr;
    std::shared_ptr<AppState> state;
};

TEST_F(IngestJob, TheCallersCancellationDoesNotReachTheJob)
{
    fake.hold_embeddings(true);
    std::optional<ingest::Ingestion> started;
    std::optional<std::optional<IngestOutcome>> waited;
    asio::cancellation_signal cancel;
    // Started and awaited from a coroutine whose cancellation slot is bound, as a route's is.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            started.emplace(ingest::start_ingestion(state, stored_text("kept.txt"), ChunkFailure::stop));
            waited = co_await started->outcome();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ASSERT_TRUE(fake.wait_for_requests(1));
    cancel.emit(asio::cancellation_type::terminal);
    // The caller ends, and nothing of the job was left on its context.
    io.run();
    io.restart();
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(waited->has_value());

    fake.hold_embeddings(false);
    const auto outcome = test::run_on(io, started->outcome());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, IngestOutcome::Kind::indexed);
    EXPECT_GT(outcome->chunk_count, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chunks WHERE doc_id = 'doc-kept.txt'"),
              std::to_string(outcome->chunk_count));
    EXPECT_EQ(vectors_of_kb(), static_cast<std::size_t>(outcome->chunk_count));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "index.usearch"));
}

TEST_F(IngestJob, AtMostOneIngestionPerPoolThreadRunsAtOnce)
{
    fake.hold_embeddings(true);
    const std::size_t places = state->job_threads();
    std::vector<ingest::Ingestion> started;
    for (std::size_t i = 0; i < places + 2; ++i)
        started.push_back(
            ingest::start_ingestion(state, stored_text("file-" + std::to_string(i) + ".txt"), ChunkFailure::stop));
    ASSERT_TRUE(fake.wait_for_requests(places));
    // The two beyond the bound have not got as far as their embeddings request.
    EXPECT_FALSE(fake.wait_for_requests(places + 1, std::chrono::milliseconds(500)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), std::to_string(places));

    fake.hold_embeddings(false);
    for (auto& ingestion : started) {
        const auto outcome = test::run_on(io, ingestion.outcome());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, IngestOutcome::Kind::indexed);
    }
    EXPECT_EQ(fake.requests().size(), places + 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), std::to_string(places + 2));
}

TEST_F(IngestJob, AChainIngestsItsFilesOneAfterAnotherInOrder)
{
    fake.hold_embeddings(true);
    ingest::IngestionChain chain(state);
    std::vector<ingest::Ingestion> started;
    const std::vector<std::string> names{"first.txt", "second.txt", "third.txt"};
    for (const auto& name : names)
        started.push_back(chain.add(stored_text(name), ChunkFailure::log_and_go));
    ASSERT_TRUE(fake.wait_for_requests(1));
    // The second file waits for the first to end: not even its rows are written.
    EXPECT_FALSE(fake.wait_for_requests(2, std::chrono::milliseconds(500)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), "1");

    fake.hold_embeddings(false);
    for (auto& ingestion : started) {
        const auto outcome = test::run_on(io, ingestion.outcome());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, IngestOutcome::Kind::indexed);
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_NE(requests[i].body.find(names[i]), std::string::npos) << i;
    EXPECT_EQ(vectors_of_kb(), std::stoul(scalar("SELECT COUNT(*) FROM chunks")));
}

// A failure is the job's outcome like any other, with the log line of its step.
TEST_F(IngestJob, AnUnreadableDocumentIsAnOutcomeWithItsRow)
{
    dir.write("tool.exe", "MZ");
    const auto outcome = test::run_on(
        io, ingest::start_ingestion(state, StoredUpload{kb_id, "doc-exe", "tool.exe", dir.path() / "tool.exe", 2},
                                    ChunkFailure::log_and_go)
                .outcome());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, IngestOutcome::Kind::parse_failed);
    EXPECT_EQ(outcome->error, "不支持的文件格式: exe");
    EXPECT_EQ(scalar("SELECT chunk_count FROM documents WHERE id = 'doc-exe'"), "0");
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace
} // namespace zelvo
