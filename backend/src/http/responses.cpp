// The common answers. Values are written with nlohmann/json's default object (keys in ascending
// byte order); text that is not UTF-8 is written with replacement characters rather than failing.
#include "http/responses.hpp"

namespace zelvo::http {

Response json_response(const nlohmann::json& value)
{
    Response r;
    r.headers.push_back({"content-type", "application/json"});
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

Response ok_data(nlohmann::json data)
{
    nlohmann::json body = nlohmann::json::object();
    body["code"] = 0;
    body["data"] = std::move(data);
    return json_response(body);
}

Response ok_message(std::string_view message)
{
    nlohmann::json body = nlohmann::json::object();
    body["code"] = 0;
    body["message"] = message;
    return json_response(body);
}

Response status_only(unsigned status)
{
    Response r;
    r.status = status;
    return r;
}

Response plain_text(unsigned status, std::string body)
{
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

} // namespace zelvo::http
