// AppState: the one shared application state, built once at start-up and handed to every handler
// behind a shared pointer.
//
// Lock rules: a handler or a job on the pool holds the database mutex for one database step and
// the vector-store mutex for one group of vector-store operations, never both at once, and
// neither across a call to a model service. The token registry may be taken while the database
// mutex is held, never the reverse.
#pragma once

#include "async/async_mutex.hpp"
#include "chat_client/chat_client.hpp"
#include "db/connection.hpp"
#include "embedder/embedder.hpp"
#include "state/config.hpp"
#include "state/login_tokens.hpp"
#include "vector_store/vector_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zelvo {

class AppState {
public:
    AppState(std::shared_ptr<AsyncMutex<db::Connection>> db, Config config, std::shared_ptr<Embedder> embedder,
             std::shared_ptr<const ChatClient> chat_client, std::shared_ptr<AsyncMutex<VectorStore>> vector_store,
             std::vector<boost::asio::any_io_executor> workers = {})
        : db(std::move(db)), vector_store(std::move(vector_store)), workers(std::move(workers)),
          jobs_(std::make_unique<boost::asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()))),
          config_(std::make_shared<const Config>(std::move(config))), embedder_(std::move(embedder)),
          chat_client_(std::move(chat_client))
    {
    }

    std::shared_ptr<AsyncMutex<db::Connection>> db;
    std::shared_ptr<AsyncMutex<VectorStore>> vector_store;
    LoginTokens login_tokens;
    // The executors of the server's worker threads, one per thread (empty when the state serves
    // no server): a rebuilt embeddings client gets an HTTP client on each, as the first one did.
    const std::vector<boost::asio::any_io_executor> workers;

    // The pool of blocking work, one thread per core: what takes longer than a few milliseconds
    // (an ingestion's extraction, chunking and row writes, a deletion's SQL, the vector store's
    // changes and saves, the keyword fallback's scan of a knowledge base's chunks) runs here,
    // never on the worker threads that move the sockets' bytes.
    boost::asio::any_io_executor jobs() const { return jobs_->get_executor(); }
    std::size_t job_threads() const { return std::max(1u, std::thread::hardware_concurrency()); }

    // The running configuration. POST /api/config replaces it whole, so a reader always holds one
    // consistent copy for as long as it keeps the pointer.
    std::shared_ptr<const Config> config() const { return config_.load(); }
    void set_config(Config config) { config_.store(std::make_shared<const Config>(std::move(config))); }

    // The embeddings client, used without a lock; rebuilt when the embedding settings change.
    std::shared_ptr<Embedder> embedder() const { return embedder_.load(); }
    void set_embedder(std::shared_ptr<Embedder> embedder) { embedder_.store(std::move(embedder)); }

    // The chat-completions client, used without a lock; rebuilt when the chat settings change. A
    // streamed answer keeps the client it started with to its end.
    std::shared_ptr<const ChatClient> chat_client() const { return chat_client_.load(); }
    void set_chat_client(std::shared_ptr<const ChatClient> chat_client) { chat_client_.store(std::move(chat_client)); }

private:
    std::unique_ptr<boost::asio::thread_pool> jobs_;
    std::atomic<std::shared_ptr<const Config>> config_;
    std::atomic<std::shared_ptr<Embedder>> embedder_;
    std::atomic<std::shared_ptr<const ChatClient>> chat_client_;
};

} // namespace zelvo
