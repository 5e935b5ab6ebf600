// Builders for the answers every route gives: the {"code":0,...} envelope, bare statuses and
// plain-text rejections. JSON is written compactly with object keys in ascending byte order.
#pragma once

#include "http/message.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zelvo::http {

// 200, Content-Type "application/json", the value written compactly.
Response json_response(const nlohmann::json& value);
// 200 {"code":0,"data":data}
Response ok_data(nlohmann::json data);
// 200 {"code":0,"message":message}
Response ok_message(std::string_view message);
// The status alone with an empty body (401, 403, 500, ...).
Response status_only(unsigned status);
// Content-Type "text/plain; charset=utf-8".
Response plain_text(unsigned status, std::string body);

} // namespace zelvo::http
