// The start-up sequence, in its fixed order. The steps that need the data layer, the embeddings
// client and the vector store are compiled in as those modules exist in the build.
#include "main/startup.hpp"

#include "http/cors.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "main/app_state.hpp"
#include "main/build_router.hpp"
#include "main/config.hpp"

#if ZELVO_HAVE_DB
#include "db/db.hpp"
#endif
#if ZELVO_HAVE_EMBEDDER
#include "embedder/embedder.hpp"
#endif
#if ZELVO_HAVE_VECTOR_STORE
#include "vector_store/vector_store.hpp"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo {

namespace {

constexpr const char* log_target = "zelvo_backend";
constexpr unsigned short port = 8145;

template <class ErrorCode> std::string describe(const ErrorCode& ec)
{
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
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

boost::asio::awaitable<void> run_server()
{
    auto executor = co_await boost::asio::this_coro::executor;

    log::install();

    auto config = Config::load();
    if (!config) fail_start_up("Failed to load config", config.error());
    log::info(log_target, "Config loaded: " + render_for_log(*config));

    std::shared_ptr<AsyncMutex<db::Connection>> db;
#if ZELVO_HAVE_DB
    auto connection = db::Connection::open(config->db_file);
    if (!connection) fail_start_up("Failed to initialize database", connection.error().describe());
    if (auto created = db::create_tables(*connection); !created)
        fail_start_up("Failed to create tables", created.error().describe());
#endif

    std::shared_ptr<Embedder> embedder;
#if ZELVO_HAVE_EMBEDDER
    try {
        embedder = Embedder::create(executor, config->embed_api_url, config->embed_api_key, config->embed_model);
    } catch (const std::exception& e) {
        fail_start_up("Failed to build the embeddings client", e.what());
    }
#endif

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

    std::shared_ptr<AsyncMutex<VectorStore>> vector_store;
#if ZELVO_HAVE_VECTOR_STORE
    auto opened = VectorStore::open(config->embed_dimensions, index_path);
    if (!opened) fail_start_up("Failed to initialize vector store", opened.error());
    vector_store = std::move(*opened);
#else
    (void)index_path;
#endif

#if ZELVO_HAVE_DB
    db = std::make_shared<AsyncMutex<db::Connection>>(std::move(*connection));
#endif
    auto state = std::make_shared<AppState>(std::move(db), *config, std::move(embedder), std::move(vector_store));

    auto service = http::with_cors(http::as_handler(build_router(state)), own_addresses());
    auto server = http::Server::bind(executor, "127.0.0.1", port, std::move(service));
    if (!server) fail_start_up("Failed to bind to port 8145", describe(server.error()));
    log::info(log_target, "Zelvo Backend listening on 127.0.0.1:8145");

    co_await server->serve();
}

int backend_main()
{
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<boost::asio::io_context> runtime;
    try {
        runtime = std::make_unique<boost::asio::io_context>(static_cast<int>(workers));
    } catch (const std::exception& e) {
        fail_start_up("Failed building the Runtime", e.what());
    }
    boost::asio::co_spawn(*runtime, run_server(), [](std::exception_ptr failure) {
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
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([&runtime] { runtime->run(); });
    } catch (const std::system_error& e) {
        fail_start_up("Failed building the Runtime", e.what());
    }
    for (auto& t : threads)
        t.join();
    return 0;
}

} // namespace zelvo
