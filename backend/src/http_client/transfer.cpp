// One request: its curl easy handle, set up from a Request with the client's options.
//
// Only the web's own schemes are allowed, header values that could add headers are refused
// before anything is sent, no "Expect: 100-continue" round trip delays the body, and every
// callback of the transfer (its answer, its head, its upload progress) reaches the engine.
#include "http_client/engine.hpp"

namespace zelvo::http_client {

bool valid_header(const Header& header)
{
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    for (unsigned char c : header.value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

Transfer::~Transfer()
{
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
}

std::string Transfer::error_text(CURLcode code) const
{
    std::string text = curl_easy_strerror(code);
    std::string detail = error_buffer;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    if (!detail.empty() && detail != text) text += ": " + detail;
    return text;
}

unsigned Transfer::response_code() const
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code > 0 ? static_cast<unsigned>(code) : 0;
}

// ---- transfers ----------------------------------------------------------------------------
boost::system::result<std::shared_ptr<Transfer>, std::string> Client::Impl::make_transfer(Request request,
                                                                                          bool streamed)
{
    for (const auto& header : request.headers) {
        if (!valid_header(header)) return "builder error: invalid header value for " + header.name;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->streamed = streamed;
    transfer->stall_bound = request.stall_timeout.value_or(options.stall_timeout);
    transfer->request_body = std::move(request.body);
    transfer->easy = curl_easy_init();
    if (!transfer->easy) return std::string("builder error: cannot create a transfer");
    CURL* easy = transfer->easy;
    for (const auto& header : request.headers) {
        // "Name;" is curl's spelling of a header with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip before the body.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    if (!transfer->headers) return std::string("builder error: out of memory");

    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Only the web's own schemes: a configured URL must not reach files or other protocols.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Progress reports tell us when the service takes bytes of the request body.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    return transfer;
}

int Client::Impl::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (uploaded > transfer->uploaded) {
        transfer->uploaded = uploaded;
        transfer->last_activity = Clock::now();
    }
    return 0;
}

} // namespace zelvo::http_client
