// A streaming reader of multipart/form-data bodies.
//
// Parts are read one after another as the body arrives; a part that the caller does not read is
// skipped when the next one is asked for. The whole body, framing and the epilogue after the
// closing boundary included, may hold at most the given limit; passing it, or any malformed
// framing, is reported as an error of the part being read (the epilogue's, of the last call). The reader never reads
// past the request body.
#pragma once

#include "http/extract.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zelvo::http {

struct PartHeaders {
    std::string name;                    // the Content-Disposition "name" parameter
    std::optional<std::string> filename; // the "filename" parameter, when the part declares one
    std::optional<std::string> content_type;
};

class MultipartReader {
public:
    // The extractor: the request's Content-Type must be multipart/form-data with a boundary, else
    // 400 "Invalid `boundary` for `multipart/form-data` request". Nothing of the body is read yet;
    // the reader reads request.body later, so the request must outlive it.
    static Extracted<MultipartReader> from_request(Request& request, std::size_t limit = body_limit);

    // The headers of the next part, or nullopt after the closing boundary. The error is a
    // description of what is wrong with the body.
    boost::asio::awaitable<boost::system::result<std::optional<PartHeaders>, std::string>> next_part();
    // The whole content of the part that next_part() returned last.
    boost::asio::awaitable<boost::system::result<std::string, std::string>> read_body();

    MultipartReader(MultipartReader&&) noexcept;
    MultipartReader& operator=(MultipartReader&&) noexcept;
    ~MultipartReader();

private:
    struct Impl;
    explicit MultipartReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace zelvo::http
