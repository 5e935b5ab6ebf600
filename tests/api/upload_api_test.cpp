// Uploads through the real backend with the fake embeddings service: where files are stored,
// what each kind of part leads to, the one embeddings request per file, the batch's results,
// and that bad input (broken bodies, hostile names, refused callers, a folder replaced by a
// symbolic link) loses and leaks nothing.
#include "api/kb_test_support.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace zelvo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A private knowledge base owned by alice is created for each test, and both upload routes of
// every test target it.
class UploadApi : public KbApiTest {
protected:
    // The fake's request log is cleared after setup, so each test's count of embedding requests
    // covers only its own uploads.
    void SetUp() override
    {
        KbApiTest::SetUp();
        kb = create_kb(alice, "uploads", "private");
        fake->clear_requests();
    }

    std::string read_stored(const fs::path& path)
    {
        // Read as binary so the stored bytes compare exactly with the uploaded content; a missing
        // file gives an empty string, since the failed stream yields nothing.
        std::ifstream in(dir() / path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Every regular file below the working directory's uploads/, relative to the working directory.
    std::vector<fs::path> stored_files()
    {
        std::vector<fs::path> out;
        // Before the first stored upload there is no uploads/ folder, and iterating a missing
        // folder would throw.
        if (!fs::exists(dir() / "uploads")) return out;
        for (const auto& entry : fs::recursive_directory_iterator(dir() / "uploads"))
            if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir()));
        // Sorted so that comparisons against expected lists do not depend on the directory's
        // iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Lists every entry, folders included, below the working directory that is none of the known
    // places: uploads/, data/, dist/, config.json, or any name starting with zelvo.db.
    std::vector<fs::path> files_outside_uploads()
    {
        std::vector<fs::path> out;
        for (auto it = fs::recursive_directory_iterator(dir()); it != fs::recursive_directory_iterator(); ++it) {
            const auto relative = fs::relative(it->path(), dir());
            // The first component of the relative path names the top-level entry, e.g.
            // "uploads/<kb>/x.txt" gives "uploads".
            const auto top = *relative.begin();
            if (top == "uploads" || top == "data" || top == "dist" || relative == "config.json" ||
                relative.string().rfind("zelvo.db", 0) == 0)
                continue;
            out.push_back(relative);
        }
        return out;
    }

    std::string upload_path() const { return "/api/kb/" + kb + "/upload"; }
    std::string batch_path() const { return "/api/kb/" + kb + "/batch-upload"; }

    std::string kb;
};

TEST_F(UploadApi, StoresEachFileUnderItsDocumentIdAndExtension)
{
    // name is what the part sends (nullopt: no filename parameter), filename is what the answer
    // shows, and suffix is the stored file's extension: the text from the last dot, case kept. A
    // leading dot or no dot gives none, e.g. "archive.tar.gz" is stored as <id>.gz.
    struct Case {
        std::optional<std::string> name;
        std::string filename; // as answered
        std::string suffix;
        std::optional<std::string> parse_error;
    };
    const Case cases[] = {
        {"Report.PDF", "Report.PDF", ".PDF", std::nullopt}, // not a PDF: some "解析PDF失败: " text
        {"archive.tar.gz", "archive.tar.gz", ".gz", "不支持的文件格式: gz"},
        {".profile", ".profile", "", "不支持的文件格式: "},
        {"README", "README", "", "不支持的文件格式: "},
        {std::nullopt, "unknown", "", "不支持的文件格式: "},
        {"Notes.TXT", "Notes.TXT", ".TXT", std::nullopt},
        {"a.b.c.Md", "a.b.c.Md", ".Md", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string content = "content of " + c.filename;
        // Uploads accumulate across cases, so after the loop there are seven stored files and
        // seven documents.
        auto r = upload(upload_path(), alice, {{"file", c.name, content}});
        ASSERT_EQ(r.status, 200) << c.filename << ": " << r.body;
        auto data = data_of(r);
        const auto id = data["id"].get<std::string>();
        EXPECT_EQ(data["filename"], c.filename);
        EXPECT_EQ(data["file_size"], content.size());
        const fs::path stored = fs::path("uploads") / kb / (id + c.suffix);
        EXPECT_EQ(read_stored(stored), content) << stored;
        // The PDF error text depends on the parser, so only its prefix is checked.
        if (c.filename == "Report.PDF") {
            ASSERT_TRUE(data.contains("parse_error"));
            EXPECT_EQ(data["parse_error"].get<std::string>().rfind("解析PDF失败: ", 0), 0u) << data["parse_error"];
            EXPECT_EQ(data["chunk_count"], 0);
        } else if (c.parse_error) {
            EXPECT_EQ(data["parse_error"], *c.parse_error) << c.filename;
            EXPECT_EQ(data["chunk_count"], 0);
        } else {
            EXPECT_FALSE(data.contains("parse_error")) << c.filename;
            EXPECT_EQ(data["chunk_count"], 1);
        }
        // Keys in ascending byte order, nothing else beside them.
        std::vector<std::string> keys;
        for (const auto& item : data.items())
            keys.push_back(item.key());
        std::vector<std::string> expected{"chunk_count", "file_size", "filename", "id"};
        if (data.contains("parse_error")) expected.push_back("parse_error");
        EXPECT_EQ(keys, expected);
        // nlohmann::json keeps parsed object keys sorted, so the key list above proves only which
        // keys exist; this raw prefix shows the backend itself writes chunk_count first.
        EXPECT_EQ(r.body.find(R"({"code":0,"data":{"chunk_count":)"), 0u) << r.body;
    }
    // Files that failed to parse are stored too, one per case.
    EXPECT_EQ(stored_files().size(), std::size(cases));
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + kb + "/documents", alice)).size(), std::size(cases));
    // Only the two text files were embedded, one request each.
    EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(UploadApi, TheLastFilePartWinsAndOtherPartsAreIgnored)
{
    // Only "file" parts with a filename count, and the later one replaces the earlier. "note" has
    // no filename, and "files" is the batch route's field. file_size 8 is the length of "#
    // second".
    auto r = upload(upload_path(), alice,
                    {{"file", "first.txt", "first"},
                     {"note", std::nullopt, "ignored"},
                     {"file", "second.md", "# second"},
                     {"files", "third.txt", "not for this route"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = data_of(r);
    EXPECT_EQ(data["filename"], "second.md");
    EXPECT_EQ(data["file_size"], 8);
    EXPECT_EQ(stored_files(),
              std::vector<fs::path>{fs::path("uploads") / kb / (data["id"].get<std::string>() + ".md")});
    // The chunks table of every knowledge base holds only "# second", so first.txt was never
    // chunked.
    EXPECT_EQ(db->column("SELECT content FROM chunks"), std::set<std::string>{"# second"});
}

TEST_F(UploadApi, UploadsWithoutAUsableFilePartAreRefused)
{
    // No parts, a file under the wrong field, an empty filename, and an empty-named file part
    // after a usable one: the last part decides even when an earlier one was good.
    const std::vector<std::vector<FormPart>> bodies = {
        {},
        {{"other", "a.txt", "x"}},
        {{"file", "", "x"}},
        {{"file", "a.txt", "x"}, {"file", "", "y"}},
    };
    for (const auto& parts : bodies) {
        auto r = upload(upload_path(), alice, parts);
        EXPECT_EQ(r.status, 400) << multipart_body(parts);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(stored_files().empty());
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents"), "0");
}

TEST_F(UploadApi, AnEmptyFileIsStoredWithoutChunksOrEmbeddingRequestButTheVectorFilesAreSaved)
{
    // The watch starts before the upload, so take() counts only this upload's saves; the mapping
    // file is saved once even with zero chunks.
    WriteWatch watch(dir() / "data", "vector_index.usearch.mapping.json");
    auto r = upload(upload_path(), alice, {{"file", "empty.txt", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = data_of(r);
    EXPECT_EQ(data["file_size"], 0);
    EXPECT_EQ(data["chunk_count"], 0);
    EXPECT_FALSE(data.contains("parse_error"));
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(watch.take(), 1);
    EXPECT_TRUE(fs::exists(dir() / "data" / "vector_index.usearch"));
    // SQLite's || joins both columns, so one scalar checks both values as "0/0".
    EXPECT_EQ(db->scalar("SELECT chunk_count || '/' || file_size FROM documents"), "0/0");
}

TEST_F(UploadApi, OneEmbeddingsRequestCarriesAllChunksInOrder)
{
    // Each sentence is about 35 characters, so 40 of them come to roughly 1,400 characters against
    // the configured chunk_size of 500, enough for more than two chunks.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "Sentence number " + std::to_string(i) + " of the document. ";
    WriteWatch watch(dir() / "data", "vector_index.usearch.mapping.json");
    auto r = upload(upload_path(), alice, {{"file", "long.txt", text}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto doc = data_of(r)["id"].get<std::string>();

    // Ordered by chunk_index, so row i must equal input i of the single request.
    auto rows = db->rows("SELECT id, content FROM chunks WHERE doc_id = '" + doc + "' ORDER BY chunk_index");
    ASSERT_GT(rows.size(), 2u);
    EXPECT_EQ(data_of(r)["chunk_count"], rows.size());

    auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/embeddings");
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer embed-secret");
    auto body = json::parse(requests[0].body);
    std::vector<std::string> keys;
    for (const auto& item : body.items())
        keys.push_back(item.key());
    // Only input and model are sent; the configured dimensions do not appear in the request body.
    EXPECT_EQ(keys, (std::vector<std::string>{"input", "model"}));
    EXPECT_EQ(body["model"], "embed-model");
    ASSERT_EQ(body["input"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(body["input"][i], rows[i][1]) << i;

    std::set<std::string> ids;
    for (const auto& row : rows)
        ids.insert(row[0]);
    // The mapping file holds exactly this document's chunk ids, written in a single save for the
    // whole file.
    EXPECT_EQ(mapped_chunks(), ids);
    EXPECT_EQ(watch.take(), 1);
}

TEST_F(UploadApi, TheBatchReportsEachFileAndSkipsEmptyParts)
{
    // The empty part and the part with an empty filename are skipped entirely, which makes total
    // 2; the "other" field is ignored. file_size 10 is the length of "Good text.".
    auto r = upload(batch_path(), alice,
                    {{"files", "good.txt", "Good text."},
                     {"files", "tool.exe", "MZ binary"},
                     {"files", "empty.txt", ""},
                     {"files", "", "no name"},
                     {"other", "x.txt", "ignored"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = data_of(r);
    EXPECT_EQ(data["total"], 2);
    EXPECT_EQ(data["success"], 1);
    EXPECT_EQ(data["failed"], 1);
    ASSERT_EQ(data["results"].size(), 2u);
    const auto& good = data["results"][0];
    // Dumps are compared so that extra or missing keys fail; the generated id is copied from the
    // answer.
    EXPECT_EQ(
        good.dump(),
        json({{"chunk_count", 1}, {"file_size", 10}, {"filename", "good.txt"}, {"id", good["id"]}, {"success", true}})
            .dump());
    EXPECT_EQ(
        data["results"][1].dump(),
        json({{"error", "解析失败: 不支持的文件格式: exe"}, {"filename", "tool.exe"}, {"success", false}}).dump());
    // Raw prefix check: on the wire, the batch object's keys start with failed, then results.
    EXPECT_EQ(r.body.find(R"({"code":0,"data":{"failed":1,"results":[)"), 0u) << r.body;

    // The exe is stored and has its row with no chunks; the empty part left nothing.
    EXPECT_EQ(stored_files().size(), 2u);
    EXPECT_EQ(db->rows("SELECT filename, chunk_count FROM documents ORDER BY filename"),
              (std::vector<std::vector<std::string>>{{"good.txt", "1"}, {"tool.exe", "0"}}));
    EXPECT_EQ(fake->requests().size(), 1u);
    // WHERE 1 selects every chunk row, so the mapping must match all chunks of every knowledge
    // base.
    EXPECT_EQ(mapped_chunks(), chunk_rows("1"));
}

TEST_F(UploadApi, ABatchWithOnlyAnEmptyPartAnswersNoResults)
{
    auto r = upload(batch_path(), alice, {{"files", "empty.txt", ""}});
    ASSERT_EQ(r.status, 200);
    // The raw body fixes both the zero counts and the order of the keys.
    EXPECT_EQ(r.body, R"({"code":0,"data":{"failed":0,"results":[],"success":0,"total":0}})");
}

TEST_F(UploadApi, ABatchPassingTheBodyLimitKeepsTheFilesBeforeIt)
{
    std::string first;
    while (first.size() < 1'000'000)
        first += "The first file holds this sentence again and again. ";
    // Trimmed to exactly 1,000,000 bytes, the value the file_size column must show.
    first.resize(1'000'000);
    const std::string second(1'500'000, 'x');
    auto r = upload(batch_path(), alice, {{"files", "first.txt", first}, {"files", "second.txt", second}});
    // The second file carries the body past the limit: the request is refused with an empty body,
    // yet the first file, already handled, stays stored, chunked and mapped.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");

    auto docs = db->rows("SELECT id, filename, file_size, chunk_count FROM documents");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0][1], "first.txt");
    EXPECT_EQ(docs[0][2], "1000000");
    const auto chunks = chunk_rows("doc_id = '" + docs[0][0] + "'");
    EXPECT_EQ(std::to_string(chunks.size()), docs[0][3]);
    // More than 1,000 chunks shows the whole first file was chunked, not a cut-off part of it.
    EXPECT_GT(chunks.size(), 1000u);
    EXPECT_EQ(mapped_chunks(), chunks);
    EXPECT_EQ(stored_files(), std::vector<fs::path>{fs::path("uploads") / kb / (docs[0][0] + ".txt")});
}

TEST_F(UploadApi, ABodyCutOffInsideAFileLeavesNoDocument)
{
    // The closing boundary never comes: the part cannot be read to its end.
    auto single = upload(upload_path(), alice, {{"file", "cut.txt", "half a file"}}, false);
    EXPECT_EQ(single.status, 400);
    auto batch = upload(batch_path(), alice, {{"files", "cut.txt", "half a file"}}, false);
    EXPECT_EQ(batch.status, 400);

    // A client that goes away mid-body.
    {
        HttpConnection connection;
        // Content-Length announces the full body, but only half of it is sent, so the backend is
        // left waiting inside the file part when the connection is reset.
        const std::string body = multipart_body({{"file", "gone.txt", std::string(100'000, 'g')}});
        connection.send_raw("POST " + upload_path() + " HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nAuthorization: Bearer " +
                            alice.token + "\r\nContent-Type: " + multipart_content_type() + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        // The pause lets the backend start reading before the reset; the later pause gives it time
        // to notice the reset before the checks run.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents"), "0");
    EXPECT_TRUE(stored_files().empty());
    EXPECT_TRUE(fake->requests().empty());
    // The health check shows the backend kept serving after the broken requests.
    EXPECT_EQ(http_request("GET", "/api/health").status, 200);
}

TEST_F(UploadApi, HostileFileNamesNeverLeaveTheKnowledgeBaseFolder)
{
    // Traversal with / and \, an absolute path, traversal from a subfolder, an embedded NUL (the
    // length 16 is given so the string keeps the bytes after it), a 4,000-character name, "..",
    // and a trailing slash.
    const std::string names[] = {
        "../../escape.txt",
        "..\\..\\escape.txt",
        "/etc/passwd.txt",
        "sub/../../../../tmp/x.md",
        std::string("nul\0/../../y.txt", 16),
        std::string(4000, 'n') + ".txt",
        "..",
        "a/",
    };
    for (const auto& name : names) {
        auto r = upload(upload_path(), alice, {{"file", name, "text"}});
        // Each name may be accepted or refused; what matters is where accepted files land.
        EXPECT_TRUE(r.status == 200 || r.status == 400) << name.size() << " bytes: " << r.status;
    }
    for (const auto& file : stored_files())
        EXPECT_EQ(file.parent_path(), fs::path("uploads") / kb) << file;
    EXPECT_TRUE(files_outside_uploads().empty());
    // The parent of the working directory is where "../../escape.txt" would end up if it were
    // followed.
    EXPECT_FALSE(fs::exists(dir().parent_path() / "escape.txt"));
    EXPECT_EQ(http_request("GET", "/api/health").status, 200);

    // An extension the system cannot take as part of a name is a storage failure, reported as such.
    auto too_long = upload(upload_path(), alice, {{"file", "a." + std::string(4000, 'e'), "text"}});
    EXPECT_EQ(too_long.status, 500);
    EXPECT_NE(backend->stdout_text().find(
                  " ERROR zelvo_backend::routes::kb: Failed to write the uploaded file: File name too long\n"),
              std::string::npos)
        << backend->stdout_text();
    auto batch = upload(batch_path(), alice, {{"files", "a." + std::string(4000, 'e'), "text"}});
    ASSERT_EQ(batch.status, 200);
    EXPECT_EQ(data_of(batch)["results"][0]["error"], "保存文件失败: File name too long");
}

TEST_F(UploadApi, AKnowledgeBaseFolderThatIsASymbolicLinkIsAFailedStore)
{
    // uploads/<kb_id> made a link to a folder outside uploads/ (or uploads/ itself a link): the
    // link is never written through, and each upload route answers as for a failed store.
    for (const fs::path& link : {fs::path("uploads") / kb, fs::path("uploads")}) {
        std::error_code ignored;
        fs::remove_all(dir() / "uploads", ignored);
        fs::remove_all(dir() / "outside", ignored);
        fs::create_directories(dir() / "outside" / kb);
        fs::create_directories((dir() / link).parent_path());
        // Appending an empty component adds a trailing separator, so for uploads/ the link points
        // at outside/, which contains <kb>.
        fs::create_directory_symlink(dir() / "outside" / (link == "uploads" ? "" : kb), dir() / link);

        auto single = upload(upload_path(), alice, {{"file", "a.txt", "text"}});
        EXPECT_EQ(single.status, 500) << link;
        EXPECT_NE(backend->stdout_text().find(
                      " ERROR zelvo_backend::routes::kb: Failed to create the upload folder: Not a directory\n"),
                  std::string::npos)
            << backend->stdout_text();
        auto batch = upload(batch_path(), alice, {{"files", "b.txt", "text"}});
        ASSERT_EQ(batch.status, 200) << link;
        EXPECT_EQ(data_of(batch)["results"][0]["error"], "创建目录失败: Not a directory") << link;
        // An empty outside/<kb> shows nothing was written through either link.
        EXPECT_TRUE(fs::is_empty(dir() / "outside" / kb)) << link;
    }
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents"), "0");
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(UploadApi, NoWriteAccessMeansNoFolderAndNoRead)
{
    const auto pub = create_kb(alice, "public", "public");
    for (const auto& target : {"/api/kb/" + pub + "/upload", "/api/kb/" + pub + "/batch-upload"}) {
        // bob is not the owner, so he is refused on the public knowledge base. The body carries a
        // part for each route's field, so the 403 cannot come from a missing file part instead.
        auto r = upload(target, bob, {{"file", "a.txt", "x"}, {"files", "b.txt", "y"}});
        EXPECT_EQ(r.status, 403) << target;
    }
    // The refused caller left no folder: access is decided before anything is created.
    EXPECT_FALSE(fs::exists(dir() / "uploads" / pub));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents"), "0");
    // Without an Authorization header the answer is 401.
    EXPECT_EQ(http_request("POST", "/api/kb/" + pub + "/upload", {{"Content-Type", multipart_content_type()}},
                           multipart_body({{"file", "a.txt", "x"}}))
                  .status,
              401);
}

TEST_F(UploadApi, FailedStepsAreLoggedAsWarnings)
{
    // The answer is not checked; only the warning line in the log matters.
    upload(upload_path(), alice, {{"file", "tool.exe", "MZ"}});
    const std::string out = backend->stdout_text();
    EXPECT_NE(out.find(" WARN zelvo_backend::routes::kb: Failed to parse document tool.exe: 不支持的文件格式: exe"),
              std::string::npos)
        << out;
}

// The embeddings service cannot be reached: the upload keeps its rows, without vectors.
class UploadWithoutEmbeddings : public UploadApi {
protected:
    void SetUp() override
    {
        // Replaces UploadApi::SetUp. Embedding requests go to port 9 on loopback, where the test
        // counts on nothing answering, so the fake sees no requests and is not cleared.
        start("http://127.0.0.1:9/v1");
        kb = create_kb(alice, "uploads", "private");
    }
};

TEST_F(UploadWithoutEmbeddings, AnswersWithTheFullChunkCountAndStoresNoVectors)
{
    std::string text;
    // Thirty lines of about 40 characters, roughly 1,200 characters, give more than one chunk
    // against chunk_size 500.
    for (int i = 0; i < 30; ++i)
        text += "Line " + std::to_string(i) + " of a file nobody can embed.\n";
    auto r = upload(upload_path(), alice, {{"file", "notes.txt", text}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = data_of(r);
    EXPECT_FALSE(data.contains("parse_error"));
    EXPECT_GT(data["chunk_count"].get<int>(), 1);
    // The chunk rows are kept although embedding failed, and their count matches the answer.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM chunks"), std::to_string(data["chunk_count"].get<int>()));
    // Without vectors the mapping file is missing or lists no chunk.
    EXPECT_TRUE(mapped_chunks().empty());
    EXPECT_NE(backend->stdout_text().find("WARN zelvo_backend::routes::kb: Failed to generate embeddings: "),
              std::string::npos);
}

} // namespace
} // namespace zelvo::test
