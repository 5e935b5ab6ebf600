// Knowledge bases, grants and documents through the real backend: who sees what, who may change
// what, creation rules, grants and their effect, and the deletions with their vector steps.
#include "api/kb_test_support.hpp"

#include <chrono>
#include <regex>
#include <thread>

namespace zelvo::test {
namespace {

using nlohmann::json;

// Adds no members, so every test here runs on the inherited KbApiTest setup and its accounts
// alice, bob and admin.
class KbApi : public KbApiTest {};

// Every route under /api/kb/:kb_id, with a body each accepts past its extractors.
struct KbRoute {
    const char* method;
    std::string path; // after /api/kb/<id>
    // Selects what call_route attaches: none sends neither a body nor a Content-Type, while
    // json_body and multipart each get a fixed body built to pass that route's extractors.
    enum { none, json_body, multipart } body;
};
// The ids some-perm, some-doc and some-conv are never created, so the tests that walk this table
// expect a refusal (401 or 403) that comes before any such id is looked up.
const KbRoute kb_routes[] = {
    {"DELETE", "", KbRoute::none},
    {"GET", "/permissions", KbRoute::none},
    {"POST", "/permissions", KbRoute::json_body},
    {"DELETE", "/permissions/some-perm", KbRoute::none},
    {"GET", "/documents", KbRoute::none},
    {"DELETE", "/documents/some-doc", KbRoute::none},
    {"POST", "/upload", KbRoute::multipart},
    {"POST", "/batch-upload", KbRoute::multipart},
    {"GET", "/search?q=x", KbRoute::none},
    {"POST", "/chat", KbRoute::json_body},
    {"GET", "/conversations", KbRoute::none},
    {"POST", "/conversations", KbRoute::json_body},
    {"GET", "/conversations/some-conv", KbRoute::none},
    {"DELETE", "/conversations/some-conv", KbRoute::none},
};

// Builds one request for any route in the table, always with the caller's bearer token, so the
// status shows only the sign-in and visibility rules and not a malformed body.
HttpResponse call_route(const KbRoute& route, const std::string& kb_id, const KbApiTest::Account& caller)
{
    // The path is appended as it stands, so the empty path targets the knowledge base itself and
    // "/search?q=x" keeps its query string.
    const std::string target = "/api/kb/" + kb_id + route.path;
    HeaderList headers{{"Authorization", "Bearer " + caller.token}};
    std::string body;
    if (route.body == KbRoute::json_body) {
        headers.emplace_back("Content-Type", "application/json");
        // One JSON body holds every field that the JSON routes read, so the same text gets past
        // the permissions, chat and conversation extractors.
        body = R"({"user_id":3,"message":"hi","title":"t"})";
    } else if (route.body == KbRoute::multipart) {
        headers.emplace_back("Content-Type", multipart_content_type());
        // Both the "file" and "files" fields are present, so the body suits /upload and
        // /batch-upload alike.
        body = multipart_body({{"file", "a.txt", "text"}, {"files", "b.txt", "text"}});
    }
    return http_request(route.method, target, headers, body);
}

TEST_F(KbApi, ListShowsOwnPublicAndGrantedSharedKnowledgeBasesNewestFirst)
{
    const auto priv = create_kb(alice, "private one", "private");
    const auto pub = create_kb(alice, "public one", "public");
    const auto shared = create_kb(alice, "shared one", "shared");
    // "team-only" is none of the three levels, and the expectations below show it reaches only its
    // owner and the administrator, never bob.
    const auto odd = create_kb(alice, "odd level", "team-only");
    // Distinct creation times, so "newest first" has one answer.
    db->exec("UPDATE knowledge_bases SET created_at = '2030-01-01 00:00:0' || "
             "(SELECT COUNT(*) FROM knowledge_bases k2 WHERE k2.rowid < knowledge_bases.rowid)");

    EXPECT_EQ(listed_kbs(alice), (std::vector<std::string>{odd, shared, pub, priv}));
    EXPECT_EQ(listed_kbs(admin), (std::vector<std::string>{odd, shared, pub, priv}));
    // Bob has no grants yet, so only the public knowledge base shows.
    EXPECT_EQ(listed_kbs(bob), (std::vector<std::string>{pub}));

    ASSERT_EQ(call("POST", "/api/kb/" + shared + "/permissions", alice, R"({"username":"bob"})").status, 200);
    EXPECT_EQ(listed_kbs(bob), (std::vector<std::string>{shared, pub}));

    // A grant on a private knowledge base shows nothing: only "shared" ones count grants.
    ASSERT_EQ(call("POST", "/api/kb/" + priv + "/permissions", alice, R"({"username":"bob"})").status, 200);
    // The private knowledge base now has a grant for bob and still stays out of his list.
    EXPECT_EQ(listed_kbs(bob), (std::vector<std::string>{shared, pub}));

    // items[1] is pub, the older of bob's two entries; dump() writes keys in sorted order, so any
    // extra or missing field, access_level for one, would break the comparison.
    auto items = data_of(call("GET", "/api/kb", bob));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].dump(), json({{"created_at", "2030-01-01 00:00:01"},
                                     {"description", "about public one"},
                                     {"id", pub},
                                     {"name", "public one"},
                                     {"owner_id", alice.id}})
                                   .dump());
}

TEST_F(KbApi, EveryKnowledgeBaseRouteRefusesUnknownAndInvisibleIds)
{
    const auto priv = create_kb(alice, "private", "private");
    const auto shared = create_kb(alice, "shared without grant", "shared");
    for (const auto& route : kb_routes) {
        for (const auto& kb_id : {priv, shared, std::string("no-such-kb")}) {
            // Unknown, private and ungranted shared ids all get the same 403 with an empty body,
            // so the answer never tells an existing knowledge base from a missing one.
            auto r = call_route(route, kb_id, bob);
            EXPECT_EQ(r.status, 403) << route.method << " " << route.path << " on " << kb_id;
            EXPECT_EQ(r.body, "");
        }
    }
    // No uploads directory exists afterwards, so both multipart routes were refused before
    // anything reached the disk.
    EXPECT_FALSE(std::filesystem::exists(dir() / "uploads"));
    EXPECT_EQ(listed_kbs(alice).size(), 2u);
}

TEST_F(KbApi, OthersMayReadAPublicKnowledgeBaseButNotChangeIt)
{
    const auto pub = create_kb(alice, "public", "public");
    const auto doc = upload_text(alice, pub, "notes.txt", "Public notes.");
    ASSERT_EQ(call("POST", "/api/kb/" + pub + "/permissions", alice, R"({"username":"admin"})").status, 200);
    // Takes the id of the single grant, which the refused revocation below needs.
    const auto perm = data_of(call("GET", "/api/kb/" + pub + "/permissions", alice))[0]["id"].get<std::string>();

    EXPECT_EQ(call("GET", "/api/kb/" + pub + "/documents", bob).status, 200);
    // A public knowledge base lets anyone read its grant list as well as its documents.
    EXPECT_EQ(call("GET", "/api/kb/" + pub + "/permissions", bob).status, 200);

    EXPECT_EQ(call("DELETE", "/api/kb/" + pub, bob).status, 403);
    EXPECT_EQ(call("POST", "/api/kb/" + pub + "/permissions", bob, R"({"username":"bob"})").status, 403);
    EXPECT_EQ(call("DELETE", "/api/kb/" + pub + "/permissions/" + perm, bob).status, 403);
    EXPECT_EQ(call("DELETE", "/api/kb/" + pub + "/documents/" + doc, bob).status, 403);
    auto refused = upload("/api/kb/" + pub + "/upload", bob, {{"file", "mine.txt", "bob's"}});
    EXPECT_EQ(refused.status, 403);

    // The refused calls changed nothing: one document, one grant and the knowledge base remain.
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + pub + "/documents", alice)).size(), 1u);
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + pub + "/permissions", alice)).size(), 1u);
    EXPECT_EQ(listed_kbs(alice), std::vector<std::string>{pub});

    // An administrator may change what is not theirs.
    EXPECT_EQ(call("DELETE", "/api/kb/" + pub + "/documents/" + doc, admin).status, 200);
    EXPECT_EQ(call("DELETE", "/api/kb/" + pub, admin).status, 200);
    EXPECT_TRUE(listed_kbs(alice).empty());
}

TEST_F(KbApi, CreationStoresDefaultsAndAnswersOnlyTheId)
{
    // An empty name, a null description, a numeric access_level and an unknown field are all
    // accepted at creation.
    auto r = call("POST", "/api/kb", alice, R"({"name":"","description":null,"access_level":5,"extra":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body);
    // The data object holds the id and nothing else.
    ASSERT_EQ(body["data"].size(), 1u) << r.body;
    const auto id = body["data"]["id"].get<std::string>();
    // The id has the textual form of a version-4 UUID: the 4 in the third group and 8, 9, a or b
    // opening the fourth.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The stored row shows the defaults: the null description became an empty string and the
    // non-string access_level fell back to "private".
    EXPECT_EQ(db->rows("SELECT name, description, owner_id, access_level FROM knowledge_bases WHERE id = '" + id + "'"),
              (std::vector<std::vector<std::string>>{{"", "", std::to_string(alice.id), "private"}}));

    // The level is stored verbatim, and since "Public" does not count as public, bob sees nothing
    // while the administrator sees both.
    const auto odd = create_kb(alice, "odd", "Public");
    EXPECT_EQ(db->scalar("SELECT access_level FROM knowledge_bases WHERE id = '" + odd + "'"), "Public");
    EXPECT_TRUE(listed_kbs(bob).empty());
    EXPECT_EQ(listed_kbs(admin).size(), 2u);
}

TEST_F(KbApi, CreationRefusesABodyWithoutATextName)
{
    // A missing name, a number, a null, an array and a bare string all lack a text name and get
    // 400 with an empty body.
    for (const char* body : {R"({})", R"({"name":7})", R"({"name":null})", R"(["name"])", R"("name")"}) {
        auto r = call("POST", "/api/kb", alice, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "") << body;
    }
    // Sign-in comes before the body rules, the HTTP layer's rejections before sign-in.
    EXPECT_EQ(json_request("POST", "/api/kb", R"({"name":7})").status, 401);
    auto unreadable = json_request("POST", "/api/kb", "{not json");
    EXPECT_EQ(unreadable.status, 400);
    // Unparsable JSON gets 400 with the HTTP layer's own message, even without a token.
    EXPECT_NE(unreadable.body.find("Failed to parse the request body as JSON: "), std::string::npos);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM knowledge_bases"), "0");
}

TEST_F(KbApi, GrantsAreListedReGrantedWithoutRepeatsAndRevoked)
{
    const auto shared = create_kb(alice, "shared", "shared");
    const std::string base = "/api/kb/" + shared + "/permissions";

    // A grant by username answers with a fixed message and makes the shared knowledge base appear
    // in bob's list.
    auto granted = call("POST", base, alice, R"({"username":"bob"})");
    ASSERT_EQ(granted.status, 200);
    EXPECT_EQ(granted.body, R"({"code":0,"message":"Permissions set"})");
    EXPECT_EQ(listed_kbs(bob), std::vector<std::string>{shared});

    auto list = data_of(call("GET", base, bob));
    ASSERT_EQ(list.size(), 1u);
    const auto perm = list[0]["id"].get<std::string>();
    EXPECT_TRUE(
        std::regex_match(perm, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // created_at is copied from the answer itself, so only its presence is checked while every
    // other field must match exactly.
    EXPECT_EQ(list[0].dump(), json({{"created_at", list[0]["created_at"]},
                                    {"id", perm},
                                    {"kb_id", shared},
                                    {"permission", "read"},
                                    {"user_id", bob.id},
                                    {"username", "bob"}})
                                  .dump());

    // The same user again, now by id: one row, with the new permission text.
    ASSERT_EQ(call("POST", base, alice, json({{"user_id", bob.id}, {"permission", "write"}}).dump()).status, 200);
    list = data_of(call("GET", base, alice));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], perm);
    EXPECT_EQ(list[0]["permission"], "write");
    EXPECT_EQ(listed_kbs(bob), std::vector<std::string>{shared});

    // A grant gives no right to change the knowledge base.
    EXPECT_EQ(call("POST", base, bob, R"({"username":"bob"})").status, 403);
    EXPECT_EQ(call("DELETE", base + "/" + perm, bob).status, 403);

    auto revoked = call("DELETE", base + "/" + perm, alice);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, R"({"code":0,"message":"Permission deleted"})");
    EXPECT_TRUE(listed_kbs(bob).empty());
    // After the revocation bob can no longer read the grant list of the shared knowledge base.
    EXPECT_EQ(call("GET", base, bob).status, 403);
    EXPECT_TRUE(data_of(call("GET", base, alice)).empty());
}

TEST_F(KbApi, GrantsThatNameNoExistingUserAreRefusedAndStoreNothing)
{
    const auto shared = create_kb(alice, "shared", "shared");
    const std::string base = "/api/kb/" + shared + "/permissions";
    // The cases are: no user named, user_id as a string, as a float, a non-string username, an
    // unknown username, an unknown id, an id above the largest signed 64-bit integer, and bodies
    // that are not objects. Each must give 400 with an empty body.
    for (const char* body : {R"({})", R"({"permission":"read"})", R"({"user_id":"3"})", R"({"user_id":3.0})",
                             R"({"username":5})", R"({"username":"nobody"})", R"({"user_id":999})",
                             R"({"user_id":18446744073709551615})", R"([3])", R"(null)"}) {
        auto r = call("POST", base, alice, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "") << body;
    }
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM kb_permissions"), "0");
}

TEST_F(KbApi, ARevocationThroughAnotherKnowledgeBaseRemovesNothing)
{
    const auto shared = create_kb(alice, "shared", "shared");
    const auto other = create_kb(alice, "other", "private");
    ASSERT_EQ(call("POST", "/api/kb/" + shared + "/permissions", alice, R"({"username":"bob"})").status, 200);
    const auto perm = data_of(call("GET", "/api/kb/" + shared + "/permissions", alice))[0]["id"].get<std::string>();

    // The revocation is matched against the knowledge base in the path, so it answers 200 yet
    // removes nothing from the other knowledge base.
    EXPECT_EQ(call("DELETE", "/api/kb/" + other + "/permissions/" + perm, alice).status, 200);
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + shared + "/permissions", alice)).size(), 1u);
    EXPECT_EQ(listed_kbs(bob), std::vector<std::string>{shared});
}

TEST_F(KbApi, DocumentsAreListedAndADocumentOfAnotherKnowledgeBaseIsNotDeleted)
{
    const auto a = create_kb(alice, "a", "private");
    const auto b = create_kb(alice, "b", "private");
    const auto doc = upload_text(alice, a, "a.txt", "Alpha text.");
    const auto chunks = chunk_rows("doc_id = '" + doc + "'");
    ASSERT_EQ(chunks.size(), 1u);

    // A document reached through a knowledge base that does not hold it gets 403 with an empty
    // body.
    auto refused = call("DELETE", "/api/kb/" + b + "/documents/" + doc, alice);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");

    auto docs = data_of(call("GET", "/api/kb/" + a + "/documents", alice));
    ASSERT_EQ(docs.size(), 1u);
    // file_size 11 is the byte length of "Alpha text.", which fits in a single chunk.
    EXPECT_EQ(docs[0].dump(), json({{"chunk_count", 1},
                                    {"created_at", docs[0]["created_at"]},
                                    {"file_size", 11},
                                    {"filename", "a.txt"},
                                    {"id", doc},
                                    {"kb_id", a},
                                    {"title", "a.txt"}})
                                  .dump());
    // Listing the documents leaves the chunk rows as they were, and the vector mapping holds
    // exactly those chunks.
    EXPECT_EQ(chunk_rows("doc_id = '" + doc + "'"), chunks);
    EXPECT_EQ(mapped_chunks(), chunks);

    // Deleting the document removes its chunk rows and its mapping entries together.
    auto deleted = call("DELETE", "/api/kb/" + a + "/documents/" + doc, alice);
    EXPECT_EQ(deleted.body, R"({"code":0,"message":"Document deleted"})");
    EXPECT_TRUE(data_of(call("GET", "/api/kb/" + a + "/documents", alice)).empty());
    EXPECT_TRUE(chunk_rows("1").empty());
    EXPECT_TRUE(mapped_chunks().empty());
    // The stored file stays.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir() / "uploads" / a),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(KbApi, DeletingAKnowledgeBaseRemovesItsVectorsAndSavesOnce)
{
    const auto kb = create_kb(alice, "with chunks", "shared");
    const auto keep = create_kb(alice, "kept", "private");
    // Together with two.txt this text must make three chunks, as asserted below, so one.txt gives
    // two.
    upload_text(alice, kb, "one.txt", std::string(600, 'a') + ". " + std::string(300, 'b'));
    upload_text(alice, kb, "two.txt", "Second document.");
    const auto kept_doc = upload_text(alice, keep, "keep.txt", "Kept document.");
    ASSERT_EQ(call("POST", "/api/kb/" + kb + "/permissions", alice, R"({"username":"bob"})").status, 200);
    const auto doomed = chunk_rows("kb_id = '" + kb + "'");
    ASSERT_EQ(doomed.size(), 3u);

    // Counts the writes of the mapping file that happen while the deletion runs.
    WriteWatch watch(dir() / "data", "vector_index.usearch.mapping.json");
    auto r = call("DELETE", "/api/kb/" + kb, alice);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":0,"message":"Knowledge base deleted"})");
    // Three chunks are removed, yet the mapping is saved exactly once.
    EXPECT_EQ(watch.take(), 1);

    // Only the kept document's chunks remain, both as rows and in the mapping.
    EXPECT_EQ(mapped_chunks(), chunk_rows("1"));
    EXPECT_EQ(chunk_rows("1"), chunk_rows("doc_id = '" + kept_doc + "'"));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents WHERE kb_id = '" + kb + "'"), "0");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM kb_permissions"), "0");
    EXPECT_EQ(listed_kbs(alice), std::vector<std::string>{keep});
    // After the deletion every route refuses the old id just as it refuses an unknown one.
    for (const auto& route : kb_routes)
        EXPECT_EQ(call_route(route, kb, alice).status, 403) << route.path;
    // Uploaded files stay on disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir() / "uploads" / kb),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(KbApi, DeletingAKnowledgeBaseWithoutChunksLeavesTheVectorFilesAlone)
{
    const auto kb = create_kb(alice, "empty", "private");
    WriteWatch watch(dir() / "data", "vector_index.usearch.mapping.json");
    EXPECT_EQ(call("DELETE", "/api/kb/" + kb, alice).status, 200);
    // With no chunks to remove, the mapping is never written and the index file is never created.
    EXPECT_EQ(watch.take(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir() / "data" / "vector_index.usearch"));
    EXPECT_TRUE(listed_kbs(alice).empty());
}

TEST_F(KbApi, AKnowledgeBaseThatAConversationNamesIsNotDeletedAtAll)
{
    const auto kb = create_kb(alice, "in use", "shared");
    const auto doc = upload_text(alice, kb, "doc.txt", "Some text to keep.");
    ASSERT_EQ(call("POST", "/api/kb/" + kb + "/permissions", alice, R"({"username":"bob"})").status, 200);
    // The conversation row is written straight into the database, and the refusal below shows that
    // such a row blocks the deletion.
    db->exec("INSERT INTO conversations (id, kb_id, user_id, title) VALUES ('conv-1', '" + kb + "', " +
             std::to_string(alice.id) + ", 'kept')");
    const auto chunks = chunk_rows("kb_id = '" + kb + "'");
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(mapped_chunks(), chunks);

    WriteWatch watch(dir() / "data", "vector_index.usearch.mapping.json");
    auto refused = call("DELETE", "/api/kb/" + kb, alice);
    // The deletion fails with 500 and an empty body, and the lines after it show that the rows,
    // the grants, the chunks and the mapping all stay as they were.
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "");
    // No mapping write happened, so the vectors are left alone when the row deletion fails.
    EXPECT_EQ(watch.take(), 0);

    EXPECT_EQ(listed_kbs(alice), std::vector<std::string>{kb});
    EXPECT_EQ(listed_kbs(bob), std::vector<std::string>{kb});
    EXPECT_EQ(chunk_rows("kb_id = '" + kb + "'"), chunks);
    EXPECT_EQ(mapped_chunks(), chunks);
    EXPECT_EQ(data_of(call("GET", "/api/kb/" + kb + "/documents", alice))[0]["id"], doc);

    // Once the conversation is gone the deletion runs as usual.
    db->exec("DELETE FROM conversations WHERE id = 'conv-1'");
    EXPECT_EQ(call("DELETE", "/api/kb/" + kb, alice).status, 200);
    EXPECT_TRUE(listed_kbs(alice).empty());
    EXPECT_TRUE(mapped_chunks().empty());
    EXPECT_TRUE(chunk_rows("1").empty());
}

TEST_F(KbApi, ADeletionWhoseClientLeavesIsCarriedToItsEnd)
{
    // Another connection to the file holds its write lock, so the deletion waits inside its
    // statements (SQLite's busy wait) while its client hangs up; once the lock goes, the rows
    // and then the vectors must still go, or a row-less vector would be left behind.
    struct Case {
        const char* what;
        bool whole_kb;
    };
    for (const Case c : {Case{"document", false}, Case{"knowledge base", true}}) {
        SCOPED_TRACE(c.what);
        const auto kb = create_kb(alice, std::string("doomed ") + c.what, "private");
        const auto doc = upload_text(alice, kb, "doc.txt", std::string(600, 'a') + ". " + std::string(300, 'b'));
        const auto doomed = chunk_rows("doc_id = '" + doc + "'");
        ASSERT_EQ(doomed.size(), 2u);
        ASSERT_EQ(mapped_chunks(), doomed);

        // Takes the database write lock on the test's own connection, so the server's deleting
        // statements have to wait for it.
        db->exec("BEGIN IMMEDIATE");
        {
            HttpConnection leaving;
            const std::string target = "/api/kb/" + kb + (c.whole_kb ? "" : "/documents/" + doc);
            leaving.send_raw("DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nAuthorization: Bearer " +
                             alice.token + "\r\n\r\n");
            // Gives the request time to reach the server and block on the lock before the client
            // goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            leaving.reset();
        }
        // Keeps the lock a while after the hang-up, so the server's statements are still waiting
        // when the client is already gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        db->exec("COMMIT");

        // Polls every 20 ms for up to ten seconds until both the chunk rows and the mapping are
        // empty, since the deletion finishes after the client has left.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until && !(chunk_rows("1").empty() && mapped_chunks().empty()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(chunk_rows("1").empty());
        EXPECT_TRUE(mapped_chunks().empty());
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents WHERE id = '" + doc + "'"), "0");
        // The knowledge base row is gone only in the whole-knowledge-base case.
        EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM knowledge_bases WHERE id = '" + kb + "'"), c.whole_kb ? "0" : "1");
        // The server goes on serving.
        EXPECT_EQ(call("GET", "/api/kb", alice).status, 200);
        // In the document case the knowledge base stays, and deleting it now checks that it can
        // still be removed after the interrupted run.
        if (!c.whole_kb) {
            ASSERT_EQ(call("DELETE", "/api/kb/" + kb, alice).status, 200);
        }
    }
}

TEST_F(KbApi, SignInComesFirstOnEveryRoute)
{
    const auto kb = create_kb(alice, "kb", "public");
    // Id 0 with a token the backend never issued.
    const Account stranger{0, "not-a-token"};
    for (const auto& route : kb_routes)
        EXPECT_EQ(call_route(route, kb, stranger).status, 401) << route.path;
    EXPECT_EQ(call("GET", "/api/kb", stranger).status, 401);
    // The multipart content-type check is the HTTP layer's and comes before sign-in.
    auto no_boundary =
        http_request("POST", "/api/kb/" + kb + "/upload", {{"Content-Type", "multipart/form-data"}}, "x");
    EXPECT_EQ(no_boundary.status, 400);
    EXPECT_EQ(no_boundary.body, "Invalid `boundary` for `multipart/form-data` request");
}

} // namespace
} // namespace zelvo::test
