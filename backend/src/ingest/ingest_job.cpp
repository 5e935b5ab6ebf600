// The ingestion job: spawned on the pool of blocking work with its own copies of the state and
// the upload and no cancellation slot, so nothing the waiting route does reaches it. Its outcome
// goes into a slot (a channel of one) that the route awaits; a cancelled wait leaves it there.
//
// Two waits come before the steps, and neither holds a thread: the end of the job before it in
// its chain, then a place among the ingestions that may run at once.
#include "ingest/ingest.hpp"

#include "ingest/pipeline.hpp"
#include "log/log.hpp"
#include "os/os.hpp"
#include "state/app_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace zelvo::ingest {

namespace asio = boost::asio;
using boost::system::error_code;
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

struct Ingestion::Slot {
    explicit Slot(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(error_code, IngestOutcome)> channel;
};

struct IngestionChain::Finished {
    explicit Finished(asio::any_io_executor executor) : signal(std::move(executor), 1) {}
    Signal signal;
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The places of the ingestions that may run at once: a channel with one buffered message per
// running ingestion. Entering sends one (and waits while every place is taken), leaving takes
// one back, which lets the oldest waiter in.
class Admission {
public:
    explicit Admission(std::size_t places) : places_(asio::system_executor(), places) {}

    asio::awaitable<void> enter() { co_await places_.async_send(error_code{}, use_tuple); }
    void leave()
    {
        places_.try_receive([](error_code) {});
    }

private:
    Signal places_;
};

// One for the process: every state's pool has one thread per core. Never destroyed, so that a
// job still running at exit finds it.
Admission& admission(std::size_t places)
{
    static Admission* const shared = new Admission(places);
    return *shared;
}

struct Place {
    Admission& admission;
    ~Place() { admission.leave(); }
};

// A document of this many chunks leaves megabytes of small blocks (its chunks' texts, the
// embeddings exchange, the vectors) in the allocator's arenas when it is done.
constexpr std::int32_t large_document_chunks = 1000;

// The heap's free pages go back to the system after a large document, which would otherwise
// keep them for the life of the process; after a small one the hand-back is not worth its thread.
void hand_back_memory_after_large_document(const IngestOutcome& outcome)
{
    if (outcome.chunk_count >= large_document_chunks) os::release_free_memory();
}

// The text of what a job threw (memory running out, say: no step answers for it).
std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

asio::awaitable<void> run_job(std::shared_ptr<const AppState> state, StoredUpload upload, ChunkFailure on_chunk_failure,
                              std::shared_ptr<IngestionChain::Finished> after,
                              std::shared_ptr<IngestionChain::Finished> finished, std::shared_ptr<Ingestion::Slot> slot)
{
    if (after) co_await after->signal.async_receive(use_tuple);
    IngestOutcome outcome;
    {
        Admission& places = admission(state->job_threads());
        co_await places.enter();
        Place place{places};
        outcome = co_await ingest_upload(*state, upload, on_chunk_failure);
    }
    hand_back_memory_after_large_document(outcome);
    // The pool belongs to the state: its last hold must not end on one of the pool's own threads.
    // Until the outcome is in, the route waiting for it holds one (the server, once it has gone).
    state.reset();
    slot->channel.try_send(error_code{}, std::move(outcome));
    finished->signal.try_send(error_code{});
}

} // namespace

asio::awaitable<std::optional<IngestOutcome>> Ingestion::outcome() const
{
    auto [ec, outcome] = co_await slot_->channel.async_receive(use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(outcome);
}

Ingestion IngestionChain::add(StoredUpload upload, ChunkFailure on_chunk_failure)
{
    auto executor = state_->jobs();
    auto slot = std::make_shared<Ingestion::Slot>(executor);
    auto finished = std::make_shared<Finished>(executor);
    auto after = std::exchange(last_, finished);
    // A job that throws still ends the waits of its route and of the next file in its chain.
    auto on_end = [slot, finished, file_name = upload.file_name](std::exception_ptr failure) {
        if (!failure) return;
        std::string what = describe(failure);
        log::error(log_target, "Failed to ingest document " + file_name + ": " + what);
        slot->channel.try_send(error_code{}, IngestOutcome{IngestOutcome::Kind::job_failed, 0, std::move(what), {}});
        finished->signal.try_send(error_code{});
    };
    // No cancellation slot is bound to the completion: nothing but the job's own end ends it.
    asio::co_spawn(executor,
                   run_job(state_, std::move(upload), on_chunk_failure, std::move(after), std::move(finished), slot),
                   std::move(on_end));
    return Ingestion(std::move(slot));
}

Ingestion start_ingestion(std::shared_ptr<const AppState> state, StoredUpload upload, ChunkFailure on_chunk_failure)
{
    return IngestionChain(std::move(state)).add(std::move(upload), on_chunk_failure);
}

} // namespace zelvo::ingest
