// Embedder: the client of the OpenAI-compatible embeddings service.
//
// It turns one text (a search question, a chat message) or the chunk texts of one document into
// vectors of 32-bit floats. One Embedder is built at start-up, rebuilt when the embedding settings
// change, and shared without a lock by the handlers and the ingestion jobs. It keeps an HTTP
// client per worker thread of the server for its whole life, so connections to the service are
// reused and a call made on a worker runs its transfer on that same thread: a hand-over to
// another thread and back would wake two processors per request, which costs more than the whole
// exchange with a service on loopback. A call from any other thread (a document's batch on the
// pool of blocking work) uses the first worker's client.
// It never fails a request by itself: every failure is an English error text that the caller
// logs and recovers from.
#pragma once

#include "embedder/embeddings_answer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

namespace http_client {
class Client;
struct Request;
} // namespace http_client

// How long the service may stay silent on a call. A question's one text is answered in a moment,
// so its call ends after the model calls' silence bound. A document's batch is answered only once
// every chunk is embedded, which a local model on a CPU may take hours for (a 2 MiB document is
// some ten thousand chunks): its bound is a floor plus an allowance per input.
struct EmbedderBounds {
    std::chrono::milliseconds question_silence{120'000};
    std::chrono::milliseconds batch_floor{120'000};
    std::chrono::milliseconds batch_per_input{1'000};

    std::chrono::milliseconds batch_silence(std::size_t inputs) const
    {
        return batch_floor + batch_per_input * static_cast<std::chrono::milliseconds::rep>(inputs);
    }
};

class Embedder {
public:
    // Builds one HTTP client on each of the given executors (the server's worker io_contexts; at
    // least one). A call made on one of them uses that one's client, any other call the first
    // client. The error is the HTTP client's own text.
    static boost::system::result<std::shared_ptr<Embedder>, std::string>
    create(std::span<const boost::asio::any_io_executor> workers, std::string api_url, std::string api_key,
           std::string model, EmbedderBounds bounds = {});
    static boost::system::result<std::shared_ptr<Embedder>, std::string> create(boost::asio::any_io_executor executor,
                                                                                std::string api_url,
                                                                                std::string api_key, std::string model,
                                                                                EmbedderBounds bounds = {});

    // A client and the executor it runs on.
    struct WorkerClient {
        boost::asio::any_io_executor executor;
        std::shared_ptr<http_client::Client> client;
    };
    Embedder(std::string api_url, std::string api_key, std::string model, std::vector<WorkerClient> clients,
             EmbedderBounds bounds = {});

    // One request for one text: data[0].embedding of the answer.
    boost::asio::awaitable<boost::system::result<Embedding, std::string>> embed(std::string text) const;

    // One request for the whole list, however long; an empty list answers at once without one.
    // The embeddings come back sorted by their "index"; the count is not checked against the texts.
    // It is a document's call: the service may stay silent for the batch's bound (EmbedderBounds).
    boost::asio::awaitable<boost::system::result<std::vector<Embedding>, std::string>>
    embed_batch(std::span<const std::string_view> texts) const;

    const std::string& api_url() const { return api_url_; }
    const std::string& api_key() const { return api_key_; }
    const std::string& model() const { return model_; }

private:
    // The request's JSON text for the given "input".
    std::string request_body(nlohmann::json input) const;
    // Sends one request with the given "input" and reads the 2xx body.
    boost::asio::awaitable<boost::system::result<EmbeddingsAnswer, std::string>> request(nlohmann::json input,
                                                                                         bool first_item_only) const;
    // The whole list's answer, read into floats as its pieces arrive.
    boost::asio::awaitable<boost::system::result<EmbeddingsAnswer, std::string>>
    request_streamed(http_client::Request request) const;
    // The client of the worker that runs `executor`, else the first one.
    http_client::Client& client_for(const boost::asio::any_io_executor& executor) const;

    std::string api_url_;
    std::string api_key_;
    std::string model_;
    std::vector<WorkerClient> clients_;
    EmbedderBounds bounds_;
};

} // namespace zelvo
