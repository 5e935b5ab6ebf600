// Reading one JSON text into a declared record of fields, with the strict rules our typed inputs
// (the login body, config.json) share: an object whose known keys must each occur exactly once
// (unknown keys are ignored with their values), or an array of exactly the fields in order.
// Errors are descriptions that name the fault, the field where there is one, and the line and
// column of the text.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::json {

enum class FieldKind { string, u64 };

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};

struct RecordType {
    std::string_view name; // as the reader names it: "struct LoginRequest", "struct Config"
    std::vector<FieldSpec> fields;
};

using FieldValue = std::variant<std::string, std::uint64_t>;
using Record = std::vector<FieldValue>; // one value per field, in the order of RecordType::fields

boost::system::result<Record, std::string> read_record(std::string_view text, const RecordType& type);

} // namespace zelvo::json
