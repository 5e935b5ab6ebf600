// The real backend against clients that play with the framing: request smuggling through
// Transfer-Encoding, bytes pipelined behind a streamed answer whose client then leaves, and a
// multipart body that hides its bulk in the epilogue after the closing boundary.
#include "api/kb_test_support.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace zelvo::test {
namespace {

class HostileFraming : public KbApiTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(http_request("GET", "/health").status, 200);
        EXPECT_TRUE(backend->running());
    }
};

// The body of each request is a whole second request. A server that takes the body's length from
// anything but a final chunked coding reads it as the next request and answers it.
TEST_F(HostileFraming, TransferEncodingThatDoesNotEndInChunkedIsRefusedAndCloses)
{
    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n";
    struct Case {
        const char* version;
        std::string fields;
    } cases[] = {
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: identity\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: xchunked\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunkedx\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: \"chunked\"\r\n"},
        {"HTTP/1.1", "Transfer-Encoding:\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: ,\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
        {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
        {"HTTP/1.0", "Transfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        HttpConnection connection;
        connection.send_raw(std::string("POST /api/login ") + c.version +
                            "\r\nHost: 127.0.0.1:8145\r\nContent-Type: application/json\r\n" + c.fields + "\r\n" +
                            smuggled);
        const auto r = connection.read_response();
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_TRUE(connection.peer_closed()) << c.fields;
        EXPECT_EQ(connection.unread(), "") << c.fields; // the smuggled request was never answered
    }
}

TEST_F(HostileFraming, ALastCodingOfChunkedStillFramesTheBody)
{
    const std::string body = R"({"username":"alice","password":"pw"})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    for (const char* coding : {"chunked", "Chunked", "gzip, chunked"}) {
        HttpConnection connection;
        connection.send_raw(std::string("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n"
                                        "Content-Type: application/json\r\nTransfer-Encoding: ") +
                            coding + "\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n" +
                            "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\n\r\n");
        EXPECT_EQ(connection.read_response().status, 200) << coding;
        EXPECT_EQ(connection.read_response().status, 200) << coding;
    }
}

// While a streamed chat waits on its model service, the client has sent a byte of a next request
// (or a great many) and then leaves: the backend must still notice and drop the model's stream.
TEST_F(HostileFraming, ABytePipelinedBehindAStreamedAnswerDoesNotHideTheClientLeaving)
{
    const auto kb = create_kb(alice, "talk", "private");
    fake->set_chat_fault(FakeOpenAi::Fault::stream_hang);
    const std::string body = R"({"message":"anyone there?","stream":true})";
    const std::string request =
        "POST /api/kb/" + kb + "/chat HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nAuthorization: Bearer " + alice.token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const std::size_t pipelined : {std::size_t{1}, std::size_t{200'000}}) {
        std::size_t during = 0;
        {
            HttpConnection connection;
            connection.send_raw(request + std::string(pipelined, 'G'));
            ASSERT_TRUE(connection.wait_for(" world")) << connection.unread();
            during = fake->open_connections(); // the chat's own, beside the embeddings client's kept one
            ASSERT_GE(during, 1u);
        }
        EXPECT_TRUE(fake->wait_for_open_connections(during - 1, std::chrono::seconds(3))) << pipelined;
    }
}

TEST_F(HostileFraming, TheEpilogueCountsAgainstTheUploadLimit)
{
    const auto kb = create_kb(alice, "uploads", "private");
    const std::string target = "/api/kb/" + kb + "/upload";
    const std::string file = "A small file with a large tail behind its closing boundary.";
    struct Case {
        std::size_t epilogue;
        int status;
    } cases[] = {{64, 200}, {2'100'000, 400}};
    for (const auto& c : cases) {
        HttpConnection connection(backend_port, std::chrono::minutes(1));
        const auto r = connection.request(
            "POST", target, {{"Authorization", "Bearer " + alice.token}, {"Content-Type", multipart_content_type()}},
            multipart_body({{"file", "tail.txt", file}}) + std::string(c.epilogue, 'e'));
        EXPECT_EQ(r.status, c.status) << c.epilogue;
        if (c.status == 400) {
            EXPECT_EQ(r.body, "");
        }
    }
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM documents"), "1");
}

} // namespace
} // namespace zelvo::test
