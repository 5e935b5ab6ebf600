// The upload routes: one file (POST /api/kb/:kb_id/upload, part "file") or many, one after
// another (POST /api/kb/:kb_id/batch-upload, parts "files").
//
// Nothing of the body is read before the caller has passed the sign-in and the write check.
// Each file part is read whole before anything is stored, so a body that breaks off mid-part
// leaves no trace of that part. A stored file is handed to its ingestion job, which runs to its
// end whether or not the client waits; the route waits for the outcome and answers it. The
// batch's files form one chain, ingested strictly one after another in part order, while the
// next part is read; the answer comes when the body has ended and every started file's outcome
// is in, so a later broken part fails the request but keeps what earlier files left.
#include "routes/handlers.hpp"

#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "http/responses.hpp"
#include "ingest/ingest.hpp"
#include "routes/kb_access.hpp"
#include "routes/server_error.hpp"
#include "routes/upload_storage.hpp"
#include "security/uuid.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>
#include <vector>

namespace zelvo::routes {

namespace {

using Json = nlohmann::json;
using ingest::ChunkFailure;
using ingest::IngestOutcome;
using ingest::StoredUpload;

constexpr std::string_view log_target = "zelvo_backend::routes::kb";

struct FilePart {
    std::string file_name;
    std::string content;
};

// The part's file name, "unknown" when it declares none (the reader has made it valid UTF-8).
std::string file_name_of(const http::PartHeaders& part)
{
    return part.filename.value_or("unknown");
}

// What ingestion needs of a stored file part; the bytes themselves are on disk now.
StoredUpload stored_upload(std::string kb_id, std::string document_id, FilePart file, std::filesystem::path path)
{
    auto file_size = static_cast<std::int64_t>(file.content.size());
    return StoredUpload{std::move(kb_id), std::move(document_id), std::move(file.file_name), std::move(path),
                        file_size};
}

Json failure_result(std::string file_name, std::string error)
{
    return Json{{"error", std::move(error)}, {"filename", std::move(file_name)}, {"success", false}};
}

// The answer to a request whose client has gone while it waited for an ingestion; never sent.
http::Response client_gone()
{
    return http::status_only(503);
}

// A file of a batch whose ingestion has started, and what its result will name.
struct StartedFile {
    StoredUpload upload;
    ingest::Ingestion ingestion;
};
// A file's result object already (it could not be stored), or its started ingestion.
using BatchFile = std::variant<Json, StartedFile>;

// One file of a batch, stored and handed to the batch's chain.
BatchFile start_batch_file(ingest::IngestionChain& chain, const std::string& kb_id, FilePart file)
{
    std::string document_id = security::new_uuid_v4();
    auto path = store_upload(kb_id, document_id, file.file_name, file.content);
    if (!path) {
        const char* prefix = path.error().step == StoreError::Step::folder ? "创建目录失败: " : "保存文件失败: ";
        return failure_result(std::move(file.file_name), prefix + path.error().text);
    }
    StoredUpload upload = stored_upload(kb_id, std::move(document_id), std::move(file), std::move(*path));
    auto ingestion = chain.add(upload, ChunkFailure::log_and_go);
    return StartedFile{std::move(upload), std::move(ingestion)};
}

// The result object of a batch file that went through its ingestion.
Json batch_result(const StoredUpload& upload, const IngestOutcome& outcome)
{
    switch (outcome.kind) {
    case IngestOutcome::Kind::parse_failed:
        return failure_result(upload.file_name, "解析失败: " + outcome.error);
    case IngestOutcome::Kind::document_failed:
    case IngestOutcome::Kind::chunk_failed:
    case IngestOutcome::Kind::commit_failed:
    case IngestOutcome::Kind::job_failed:
        return failure_result(upload.file_name, "保存文档失败: " + outcome.error);
    case IngestOutcome::Kind::indexed:
        break;
    }
    return Json{{"chunk_count", outcome.chunk_count},
                {"file_size", upload.file_size},
                {"filename", upload.file_name},
                {"id", upload.document_id},
                {"success", true}};
}

// The road before any part is read: the path's kb_id and the multipart extractor (whose
// content-type rejection comes before sign-in), then sign-in and write access.
struct OpenedUpload {
    std::string kb_id;
    http::MultipartReader reader;
};

boost::asio::awaitable<boost::system::result<OpenedUpload, http::Response>> open_upload(const AppState& state,
                                                                                        http::Request& request)
{
    auto kb_id = http::path_text(request, "kb_id");
    if (!kb_id) co_return kb_id.error();
    auto reader = http::MultipartReader::from_request(request);
    if (!reader) co_return reader.error();
    auto caller = co_await authorize_kb(state, request.headers, *kb_id, KbAccess::write);
    if (!caller) co_return caller.error();
    co_return OpenedUpload{std::move(*kb_id), std::move(*reader)};
}

} // namespace

Reply upload_document(State state, http::Request& request)
{
    auto opened = co_await open_upload(*state, request);
    if (!opened) co_return opened.error();
    const std::string& kb_id = opened->kb_id;
    http::MultipartReader& reader = opened->reader;

    std::optional<FilePart> file;
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part) co_return http::status_only(400);
        if (!*part) break;
        if ((*part)->name != "file") continue;
        auto content = co_await reader.read_body();
        if (!content) co_return http::status_only(400);
        file = FilePart{file_name_of(**part), std::move(*content)};
    }
    if (!file || file->file_name.empty()) co_return http::status_only(400);

    std::string document_id = security::new_uuid_v4();
    auto path = store_upload(kb_id, document_id, file->file_name, file->content);
    if (!path) {
        const bool folder = path.error().step == StoreError::Step::folder;
        co_return server_error(log_target, folder ? "create the upload folder" : "write the uploaded file",
                               path.error().text);
    }
    StoredUpload upload = stored_upload(kb_id, std::move(document_id), *std::move(file), std::move(*path));

    auto ingestion = ingest::start_ingestion(state, upload, ChunkFailure::stop);
    auto waited = co_await ingestion.outcome();
    if (!waited) co_return client_gone();
    const IngestOutcome& outcome = *waited;
    Json data{{"chunk_count", outcome.chunk_count},
              {"file_size", upload.file_size},
              {"filename", upload.file_name},
              {"id", upload.document_id}};
    switch (outcome.kind) {
    case IngestOutcome::Kind::parse_failed:
        if (outcome.placeholder_error)
            co_return server_error(log_target, "store the unparsed document", *outcome.placeholder_error);
        data["parse_error"] = outcome.error;
        break;
    case IngestOutcome::Kind::document_failed:
        co_return server_error(log_target, "store the document", outcome.error);
    case IngestOutcome::Kind::chunk_failed:
        co_return server_error(log_target, "store a chunk of the document", outcome.error);
    case IngestOutcome::Kind::commit_failed:
    case IngestOutcome::Kind::job_failed:
        // Its cause is logged where the commit or the job failed.
        co_return http::status_only(500);
    case IngestOutcome::Kind::indexed:
        break;
    }
    co_return http::ok_data(std::move(data));
}

Reply batch_upload_documents(State state, http::Request& request)
{
    auto opened = co_await open_upload(*state, request);
    if (!opened) co_return opened.error();
    const std::string& kb_id = opened->kb_id;
    http::MultipartReader& reader = opened->reader;

    ingest::IngestionChain chain(state);
    std::vector<BatchFile> files;
    bool broken = false;
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part) {
            broken = true;
            break;
        }
        if (!*part) break;
        if ((*part)->name != "files") continue;
        auto content = co_await reader.read_body();
        if (!content) {
            broken = true;
            break;
        }
        FilePart file{file_name_of(**part), std::move(*content)};
        if (file.file_name.empty() || file.content.empty()) continue;
        files.push_back(start_batch_file(chain, kb_id, std::move(file)));
    }

    Json results = Json::array();
    std::int64_t success = 0;
    for (auto& file : files) {
        if (auto* started = std::get_if<StartedFile>(&file)) {
            auto outcome = co_await started->ingestion.outcome();
            if (!outcome) co_return client_gone();
            file = batch_result(started->upload, *outcome);
        }
        Json& result = std::get<Json>(file);
        if (result["success"] == true) ++success;
        results.push_back(std::move(result));
    }
    // The files before the broken part keep what they left.
    if (broken) co_return http::status_only(400);

    auto total = static_cast<std::int64_t>(results.size());
    co_return http::ok_data(
        Json{{"failed", total - success}, {"results", std::move(results)}, {"success", success}, {"total", total}});
}

} // namespace zelvo::routes
