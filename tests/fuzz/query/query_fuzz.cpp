// Fuzzes the query-string reader: the input is the text after "?" of a request target, read
// against the search route's fields (a required text, an optional 32-bit integer) and, as path
// text, against a path parameter. Every call answers a value or a 400 refusal.
#include "http/extract.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::array<zelvo::http::QueryField, 3> fields{{
        {"q", zelvo::http::QueryKind::text, true},
        {"limit", zelvo::http::QueryKind::i32, false},
        {"page", zelvo::http::QueryKind::i32, false},
    }};
    const std::string text(reinterpret_cast<const char*>(data), size);

    zelvo::http::Request request;
    request.method = "GET";
    request.target = "/api/kb/k/search?" + text;
    request.params.emplace_back("kb_id", text);
    auto query = zelvo::http::query_record(request, fields);
    if (query) {
        if (query->size() != fields.size()) std::abort();
        if (!std::holds_alternative<std::string>((*query)[0])) std::abort(); // q is required
    }
    (void)zelvo::http::path_text(request, "kb_id");
    (void)zelvo::http::path_i64(request, "kb_id");
    return 0;
}
