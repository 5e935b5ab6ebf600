// Uploads whose clients do not wait, through the real backend over HTTP/1.1 and HTTP/2: a file
// whose bytes arrived whole is ingested to its end (rows, embeddings, vectors, the save) when its
// client leaves while the embeddings service is slow, and is found by search, also after a
// restart; a body cut inside a part keeps no trace of that part but keeps the batch's whole
// files before it.
#include "api/kb_test_support.hpp"
#include "backend/http/h2_client.hpp"

#include <sys/socket.h>

#include <thread>

namespace zelvo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

enum class Transport { http1_close, http1_reset, h2_close };

const char* name_of(Transport t)
{
    switch (t) {
    case Transport::http1_close:
        return "HTTP/1.1, the client closes its side";
    case Transport::http1_reset:
        return "HTTP/1.1, the client resets the connection";
    case Transport::h2_close:
        return "HTTP/2, the client closes the connection";
    }
    return "";
}

std::string query_encoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class UploadHangup : public KbApiTest {
protected:
    void SetUp() override
    {
        KbApiTest::SetUp();
        kb = create_kb(alice, "left", "private");
        fake->clear_requests();
    }

    void TearDown() override
    {
        if (fake) fake->hold_embeddings(false);
        // The running backend goes before the stopped ones that own its folder.
        backend.reset();
        stopped.clear();
    }

    // A new backend on the same folder; signed-in tokens do not survive it.
    void restart()
    {
        backend->stop();
        BackendOptions options;
        options.config_json = config_json(fake->base_url());
        auto again = std::make_unique<Backend>(backend->dir(), options);
        stopped.push_back(std::move(backend));
        backend = std::move(again);
        alice = sign_in("alice");
    }

    std::string request_head(const std::string& target, std::size_t body_size) const
    {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nAuthorization: Bearer " + alice.token +
               "\r\nContent-Type: " + multipart_content_type() + "\r\nContent-Length: " + std::to_string(body_size) +
               "\r\n\r\n";
    }

    // Sends the whole request, waits until its first file is being embedded, then leaves.
    void send_and_leave(Transport transport, const std::string& target, const std::string& body)
    {
        if (transport == Transport::h2_close) {
            H2Client client(backend_port);
            client.submit("POST", target,
                          {{"authorization", "Bearer " + alice.token}, {"content-type", multipart_content_type()}},
                          body);
            // In short turns: the backend sends nothing back while the service is held.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (fake->requests().empty() && std::chrono::steady_clock::now() < deadline)
                client.run_until([&] { return !fake->requests().empty(); }, std::chrono::milliseconds(50));
            ASSERT_FALSE(fake->requests().empty());
            // The rest of the body, sent with the first part, has time to be taken from the socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return;
        }
        HttpConnection connection;
        connection.send_raw(request_head(target, body.size()) + body);
        ASSERT_TRUE(fake->wait_for_requests(1));
        if (transport == Transport::http1_reset) return connection.reset();
        ::shutdown(connection.fd(), SHUT_WR);
        // The backend stops waiting for an answer nobody reads and ends the connection without one.
        EXPECT_TRUE(connection.peer_closed(std::chrono::seconds(5)));
        EXPECT_EQ(connection.unread(), "");
    }

    // Waits until the file's document row is written and each of its chunk rows has its vector
    // in the saved mapping (a batch's later files come after the earlier ones); its id.
    std::string wait_for_vectors(const std::string& file_name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string doc_id = doc_of(file_name);
            const auto rows = chunk_rows("doc_id = '" + doc_id + "'");
            const auto mapped = mapped_chunks();
            if (!rows.empty() && std::includes(mapped.begin(), mapped.end(), rows.begin(), rows.end())) return doc_id;
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The document's first chunk is the nearest hit of a search for its own text.
    void expect_found(const std::string& doc_id)
    {
        const auto first =
            db->rows("SELECT id, content FROM chunks WHERE doc_id = '" + doc_id + "' AND chunk_index = 0");
        ASSERT_EQ(first.size(), 1u) << doc_id;
        auto r = call("GET", "/api/kb/" + kb + "/search?limit=1&q=" + query_encoded(first[0][1]), alice);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto hits = data_of(r);
        ASSERT_EQ(hits.size(), 1u) << r.body;
        EXPECT_EQ(hits[0]["chunk_id"], first[0][0]) << r.body;
        EXPECT_EQ(hits[0]["doc_id"], doc_id);
    }

    std::uintmax_t stored_size(const std::string& doc_id)
    {
        return fs::file_size(dir() / "uploads" / kb / (doc_id + ".txt"));
    }

    std::string doc_of(const std::string& file_name)
    {
        return db->scalar("SELECT id FROM documents WHERE filename = '" + file_name + "'");
    }

    static std::string text_of(const std::string& file_name)
    {
        std::string text;
        for (int i = 0; i < 30; ++i)
            text += "Line " + std::to_string(i) + " of " + file_name + ", whose client did not wait for it.\n";
        return text;
    }

    std::string kb;
    std::vector<std::unique_ptr<Backend>> stopped;
};

TEST_F(UploadHangup, AWholeUploadWhoseClientLeavesIsIngestedToItsEnd)
{
    std::vector<std::string> files;
    for (const Transport transport : {Transport::http1_close, Transport::http1_reset, Transport::h2_close}) {
        SCOPED_TRACE(name_of(transport));
        const std::string tag = std::to_string(static_cast<int>(transport));
        const std::string single = "single-" + tag + ".txt";
        const std::vector<std::string> batch{"batch-a-" + tag + ".txt", "batch-b-" + tag + ".txt",
                                             "batch-c-" + tag + ".txt"};
        struct Upload {
            std::string target;
            std::vector<FormPart> parts;
        };
        std::vector<Upload> uploads{{"/api/kb/" + kb + "/upload", {{"file", single, text_of(single)}}},
                                    {"/api/kb/" + kb + "/batch-upload", {}}};
        for (const auto& name : batch)
            uploads[1].parts.push_back({"files", name, text_of(name)});

        for (const auto& upload : uploads) {
            fake->clear_requests();
            fake->hold_embeddings(true);
            send_and_leave(transport, upload.target, multipart_body(upload.parts));
            // The embeddings service answers only now that nobody waits for the upload.
            fake->hold_embeddings(false);
            for (const auto& part : upload.parts) {
                const std::string id = wait_for_vectors(*part.filename);
                ASSERT_FALSE(id.empty()) << *part.filename;
                EXPECT_EQ(stored_size(id), part.content.size());
            }
            // One request per file, in part order.
            const auto requests = fake->requests();
            ASSERT_EQ(requests.size(), upload.parts.size());
            for (std::size_t i = 0; i < requests.size(); ++i)
                EXPECT_NE(requests[i].body.find(*upload.parts[i].filename), std::string::npos) << i;
            for (const auto& part : upload.parts) {
                expect_found(doc_of(*part.filename));
                files.push_back(*part.filename);
            }
        }
    }
    EXPECT_EQ(backend->stdout_text().find("WARN"), std::string::npos) << backend->stdout_text();
    EXPECT_EQ(backend->stdout_text().find("ERROR"), std::string::npos) << backend->stdout_text();

    restart();
    for (const auto& file : files)
        expect_found(doc_of(file));
}

TEST_F(UploadHangup, ABodyCutInsideAPartKeepsTheBatchsWholeFilesBeforeIt)
{
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
        const std::string whole = h2 ? "whole-h2.txt" : "whole-http1.txt";
        const std::string cut = h2 ? "cut-h2.txt" : "cut-http1.txt";
        const std::string body =
            multipart_body({{"files", whole, text_of(whole)}, {"files", cut, text_of(cut) + text_of(cut)}});
        // Inside the second part's content, well past its header block.
        const std::string sent = body.substr(0, body.size() - text_of(cut).size());
        const std::string target = "/api/kb/" + kb + "/batch-upload";
        fake->clear_requests();

        if (h2) {
            // The stream ends with the body cut short.
            H2Client client(backend_port);
            const auto stream = client.submit(
                "POST", target,
                {{"authorization", "Bearer " + alice.token}, {"content-type", multipart_content_type()}}, sent);
            ASSERT_TRUE(client.run_until_done());
            EXPECT_EQ(client.result(stream).status, 400);
        } else {
            // Less than one read's worth of body, then the end of the connection's stream. The
            // 400 may not come: a client whose side has ended counts as gone once the body read
            // is over, and a look at it while the whole file is still ingested closes the
            // connection unanswered. What is stored is the same either way.
            HttpConnection connection;
            connection.send_raw(request_head(target, body.size()) + sent);
            ::shutdown(connection.fd(), SHUT_WR);
            try {
                EXPECT_EQ(connection.read_response().status, 400);
            } catch (const std::exception&) {
                EXPECT_TRUE(connection.peer_closed());
            }
        }

        const std::string id = wait_for_vectors(whole);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(stored_size(id), text_of(whole).size());
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents WHERE filename = '" + cut + "'"), "0");
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM chunks WHERE content LIKE '%" + cut + "%'"), "0");
        EXPECT_EQ(fake->requests().size(), 1u);
    }
    // Nothing but the two whole files was stored.
    std::size_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir() / "uploads"))
        stored += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(stored, 2u);
}

} // namespace
} // namespace zelvo::test
