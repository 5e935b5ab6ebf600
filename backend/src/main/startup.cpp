// The start-up sequence, in its fixed order: configuration, database, embeddings and chat
// clients, data folder, vector store (its stray vectors reclaimed and each vector's knowledge base
// read from the chunk rows), then the listener.
#include "main/startup.hpp"

#include "chat_client/chat_client.hpp"
#include "db/db.hpp"
#include "embedder/embedder.hpp"
#include "http/cors.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "main/build_router.hpp"
#include "os/os.hpp"
#include "routes/kb_vectors.hpp"
#include "state/app_state.hpp"
#include "state/config.hpp"
#include "vector_store/vector_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zelvo {

namespace {

constexpr const char* log_target = "zelvo_backend";
constexpr unsigned short port = 8145;

// Every error code here comes from a system call.
template <class ErrorCode> std::string describe(const ErrorCode& ec)
{
    return os::error_text(ec.value());
}

// Vectors of chunks whose rows are gone (a process ended between the two) and vectors that no
// mapping entry names (one ended between the two files of a save) are never found again: they
// leave the store here, and their space comes back at the next save.
void reclaim_stray_vectors(VectorStore& store, const std::vector<db::ChunkKb>& rows)
{
    std::unordered_set<std::string_view> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows)
        ids.insert(row.chunk_id);
    auto reclaimed = store.reclaim([&](std::string_view chunk_id) { return ids.contains(chunk_id); });
    if (!reclaimed) {
        log::warn(log_target, "Failed to reclaim stray vectors: " + reclaimed.error());
    } else if (reclaimed->mapping_entries > 0 || reclaimed->index_keys > 0) {
        log::info(log_target, "Reclaimed stray vectors: " + std::to_string(reclaimed->mapping_entries) +
                                  " mapping entries without a chunk row, " + std::to_string(reclaimed->index_keys) +
                                  " index keys without a mapping entry");
    }
}

} // namespace

void fail_start_up(std::string_view message, std::string_view cause)
{
    std::string report;
    report.append(message).append(": ").append(cause).append("\n");
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    // Worker threads are still running: leave without running destructors under them.
    std::_Exit(101);
}

boost::asio::awaitable<void> run_server(std::vector<boost::asio::any_io_executor> workers)
{
    auto executor = co_await boost::asio::this_coro::executor;

    log::install();

    auto config = Config::load();
    if (!config) fail_start_up("Failed to load config", config.error());
    log::info(log_target, "Config loaded: " + render_for_log(*config));

    auto connection = db::Connection::open(config->db_file);
    if (!connection) fail_start_up("Failed to initialize database", connection.error().describe());
    if (auto created = db::create_tables(*connection); !created)
        fail_start_up("Failed to create tables", created.error().describe());

    // An HTTP client per worker thread, so a search's embeddings call stays on the thread serving it.
    auto embedder = Embedder::create(workers, config->embed_api_url, config->embed_api_key, config->embed_model);
    if (!embedder) fail_start_up("Failed to build the embeddings client", embedder.error());
    // Like the embeddings client, the chat client's HTTP client is built once here and reused.
    auto chat_client = ChatClient::create(executor, config->llm_api_url, config->llm_api_key, config->llm_model);
    if (!chat_client) fail_start_up("Failed to build the chat client", chat_client.error());

    const std::string index_path = config->data_dir + "/vector_index.usearch";
    if (!config->data_dir.empty()) {
        std::error_code ec;
        // The file system reads a name only up to its first NUL: such a name would create another folder.
        if (config->data_dir.find('\0') != std::string::npos)
            ec = std::make_error_code(std::errc::invalid_argument);
        else
            std::filesystem::create_directories(config->data_dir, ec);
        if (ec) fail_start_up("Failed to create data directory", describe(ec));
    }

    auto opened = VectorStore::open(config->embed_dimensions, index_path);
    if (!opened) fail_start_up("Failed to initialize vector store", opened.error());
    // One read of the chunk rows serves both steps: which vectors are stray, and the knowledge
    // base of each of the others (kept in memory only, so read anew at every start).
    if (auto rows = db::list_chunk_kbs(*connection); !rows) {
        log::warn(log_target, "Failed to read the knowledge bases of the chunks: " + rows.error().describe());
    } else {
        auto store = co_await (*opened)->lock();
        reclaim_stray_vectors(*store, *rows);
        routes::assign_vectors_to_kbs(*rows, *store);
    }

    auto db = std::make_shared<AsyncMutex<db::Connection>>(std::move(*connection));
    auto state = std::make_shared<AppState>(std::move(db), *config, std::move(*embedder), std::move(*chat_client),
                                            std::move(*opened), workers);

    auto service = http::with_cors(http::as_handler(build_router(state)), own_addresses());
    auto server = http::Server::bind(executor, std::move(workers), "127.0.0.1", port, std::move(service));
    if (!server) fail_start_up("Failed to bind to port 8145", describe(server.error()));
    log::info(log_target, "Zelvo Backend listening on 127.0.0.1:8145");

    co_await server->serve();
}

int backend_main()
{
    // One io_context per worker thread: a connection's completions then stay in the queue and
    // the reactor of the thread that serves it, with no lock or wake-up shared by all workers (a
    // context made for one thread queues an operation that completes at once on that thread).
    // Each context keeps work for ever (the server never stops), so no worker leaves its run()
    // while its connections wait on something another thread will hand back.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    using Context = boost::asio::io_context;
    using WorkGuard = boost::asio::executor_work_guard<Context::executor_type>;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<WorkGuard> keep_running;
    std::vector<boost::asio::any_io_executor> executors;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            contexts.push_back(std::make_unique<Context>(1));
            keep_running.push_back(boost::asio::make_work_guard(*contexts.back()));
            executors.emplace_back(contexts.back()->get_executor());
        }
    } catch (const std::exception& e) {
        fail_start_up("Failed building the Runtime", e.what());
    }
    boost::asio::co_spawn(*contexts.front(), run_server(std::move(executors)), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            fail_start_up("Start-up failed", e.what());
        } catch (...) {
            fail_start_up("Start-up failed", "unknown exception");
        }
    });

    std::vector<std::thread> threads;
    try {
        for (auto& context : contexts)
            threads.emplace_back([&context] { context->run(); });
    } catch (const std::system_error& e) {
        fail_start_up("Failed building the Runtime", e.what());
    }
    for (auto& t : threads)
        t.join();
    return 0;
}

} // namespace zelvo
