// Strict reading of one JSON text into a generic value, the form every JSON request body takes
// first: exactly one value with optional white space around it, UTF-8 strings, no byte-order
// mark, no comments, and at most 127 levels of nesting (nlohmann/json itself has no limit, and
// writing a very deep value back out overflows the stack). A repeated key keeps its last value.
#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::json {

// Arrays and objects may nest this deep at most; one level more is a syntax error.
inline constexpr std::size_t max_depth = 127;

// The error describes the fault with its line and column.
boost::system::result<nlohmann::json, std::string> parse_value(std::string_view text);

} // namespace zelvo::json
