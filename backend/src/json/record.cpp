// read_record: a SAX handler over nlohmann/json's parser that fills the declared fields as their
// values arrive and stops at the first fault, naming it with the line and column where the
// parser stood.
#include "json/record.hpp"

#include "json/position.hpp"
#include "json/strict.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace zelvo::json {

namespace {

using Json = nlohmann::json;

// Callbacks of nlohmann/json's SAX parser that fill the record as the values arrive. Only depth 1
// (the entries of the top-level object or array) fills fields, and containers met there under an
// unknown key are skipped whole. Each callback returns false to stop the parse, leaving the
// message in error_ for read_record.
class RecordReader {
public:
    // values_ and seen_ get one slot per declared field; furthest is the same pointer that both
    // TrackingIterators in read_record advance.
    RecordReader(const RecordType& type, std::string_view text, const char** furthest)
        : type_(type), text_(text), furthest_(furthest), values_(type.fields.size()), seen_(type.fields.size(), false)
    {
    }

    bool null() { return scalar("null", std::nullopt, std::nullopt); }
    bool boolean(bool v)
    {
        return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", std::nullopt, std::nullopt);
    }
    bool number_integer(Json::number_integer_t v)
    {
        // Only negative integers arrive here; non-negative ones come as unsigned.
        return scalar_number("integer `" + std::to_string(v) + "`", /*value_fault=*/true);
    }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(std::nullopt, std::nullopt, v); }
    // Raw text without '.', 'e' or 'E' is an integer too large for the integer callbacks, such as
    // 18446744073709551616; it is treated as a value fault so that a u64 field reports "invalid
    // value".
    bool number_float(Json::number_float_t, const Json::string_t& raw)
    {
        const bool integral = raw.find_first_of(".eE") == std::string::npos;
        if (integral) return scalar_number("integer `" + raw + "` (too large)", true);
        return scalar_number("floating point `" + raw + "`", false);
    }
    bool string(Json::string_t& v)
    {
        // The found text quotes the string as JSON, and the replace handler turns invalid UTF-8
        // into U+FFFD so that building the message cannot throw.
        auto found = "string " + Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
        return scalar(std::move(found), std::move(v), std::nullopt);
    }
    bool binary(Json::binary_t&) { return fail("unexpected binary value", false); }

    bool key(Json::string_t& k)
    {
        // Keys of nested objects, and keys inside a skipped container, choose no field. An unknown
        // top-level key leaves current_ empty, so target_field drops its value.
        if (skipping_ || depth_ != 1) return true;
        current_.reset();
        for (std::size_t i = 0; i < type_.fields.size(); ++i) {
            if (type_.fields[i].name != k) continue;
            if (seen_[i]) return fail("duplicate field `" + k + "`", false);
            current_ = i;
            break;
        }
        return true;
    }

    bool start_object(std::size_t) { return open("map"); }
    bool start_array(std::size_t) { return open("sequence"); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const Json::exception& ex)
    {
        // A container that closed at depth 0 ends the value, so a parse error after it means more
        // text followed.
        if (done_) return fail("trailing characters", false);
        error_ = syntax_error_text(ex.what(), text_, position);
        return false;
    }

    const std::string& error() const { return error_; }
    Record take() { return std::move(values_); }

private:
    enum class Form { none, object, array };

    std::string expected(FieldKind kind) const { return kind == FieldKind::string ? "a string" : "u64"; }

    bool fail(std::string what, bool number)
    {
        // The position is the furthest character the lexer has read. In `[-5]` the number arrives
        // only after ']' is read; stepping back past ']' gives column 3, the '5'.
        const char* at = *furthest_;
        // A number is known only after the character behind it was read.
        if (number && at > text_.data() && at <= text_.data() + text_.size()) {
            const char c = at[-1];
            const bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
            if (!part) --at;
        }
        error_ = std::move(what) + position_text(text_, at);
        return false;
    }

    // The field that a value at depth 1 fills, if any.
    std::optional<std::size_t> target_field()
    {
        // Taking the key's field clears current_, so each key fills at most one value.
        if (form_ == Form::object) return std::exchange(current_, std::nullopt);
        if (form_ == Form::array) {
            const auto i = count_++;
            if (i < type_.fields.size()) return i;
        }
        return std::nullopt;
    }

    // This check runs before target_field advances count_, so with two fields a third element
    // fails here.
    bool too_many_elements() { return form_ == Form::array && count_ >= type_.fields.size(); }

    // found describes the value (it is nullopt only for unsigned numbers, whose text is built from
    // number); text is set only for strings and number only for unsigned integers.
    bool scalar(std::optional<std::string> found, std::optional<std::string> text, std::optional<std::uint64_t> number)
    {
        if (skipping_) return true;
        // Depth 0 means the whole text is a scalar rather than an object or array.
        if (depth_ == 0) {
            const auto what = found ? *found : "integer `" + std::to_string(*number) + "`";
            return fail("invalid type: " + what + ", expected " + std::string(type_.name), number.has_value());
        }
        if (too_many_elements()) return fail("invalid length, expected fewer elements in array", number.has_value());
        const auto field = target_field();
        if (!field) return true;
        const auto kind = type_.fields[*field].kind;
        if (kind == FieldKind::string && text) return store(*field, std::move(*text));
        if (kind == FieldKind::u64 && number) return store(*field, *number);
        const auto what = found ? *found : "integer `" + std::to_string(*number) + "`";
        // For example, a string "x" given for a u64 field reads: invalid type: string "x",
        // expected u64.
        return fail("invalid type: " + what + ", expected " + expected(kind), number.has_value());
    }

    // Negative, fractional and oversized numbers can fill no field kind, so this never stores;
    // they are ignored only under an unknown key. A value fault on a u64 field, such as -1, reads
    // "invalid value", and on a string field "invalid type".
    bool scalar_number(std::string found, bool value_fault)
    {
        if (skipping_) return true;
        if (depth_ == 0) return fail("invalid type: " + found + ", expected " + std::string(type_.name), true);
        if (too_many_elements()) return fail("invalid length, expected fewer elements in array", true);
        const auto field = target_field();
        if (!field) return true;
        const auto kind = type_.fields[*field].kind;
        const bool as_value = value_fault && kind == FieldKind::u64;
        return fail(std::string(as_value ? "invalid value: " : "invalid type: ") + found + ", expected " +
                        expected(kind),
                    true);
    }

    bool store(std::size_t field, FieldValue value)
    {
        values_[field] = std::move(value);
        seen_[field] = true;
        return true;
    }

    // The depth counts before the limit check, so nesting past max_depth fails even inside a
    // skipped container.
    bool open(const char* kind)
    {
        ++depth_;
        if (depth_ > max_depth) return fail("recursion limit exceeded", false);
        if (skipping_) return true;
        if (depth_ == 1) {
            form_ = kind[0] == 'm' ? Form::object : Form::array;
            return true;
        }
        // A container as the value of a top-level entry: wrong type for a field, else skipped.
        if (too_many_elements()) return fail("invalid length, expected fewer elements in array", false);
        const auto field = target_field();
        if (field)
            return fail(std::string("invalid type: ") + kind + ", expected " + expected(type_.fields[*field].kind),
                        false);
        // Until the container at this depth closes, every key, value and nested container inside
        // it is ignored.
        skipping_ = depth_;
        return true;
    }

    // At depth 0 the top-level container has closed: the array length and the missing fields are
    // checked only then. For example, `[5]` against two fields gives "invalid length 1, expected …
    // with 2 elements".
    bool close()
    {
        if (skipping_ && depth_ == skipping_) skipping_ = 0;
        --depth_;
        if (skipping_ || depth_ != 0) return true;
        done_ = true;
        if (form_ == Form::array && count_ < type_.fields.size())
            return fail("invalid length " + std::to_string(count_) + ", expected " + std::string(type_.name) +
                            " with " + std::to_string(type_.fields.size()) + " elements",
                        false);
        for (std::size_t i = 0; i < type_.fields.size(); ++i)
            if (!seen_[i]) return fail("missing field `" + std::string(type_.fields[i].name) + "`", false);
        return true;
    }

    const RecordType& type_;
    std::string_view text_;
    const char** furthest_;
    // Slots hold a default value until stored; close() checks seen_ so that take() never returns
    // an unfilled slot after a successful parse.
    Record values_;
    std::vector<bool> seen_;
    Form form_ = Form::none;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0; // depth of the ignored container being skipped, 0 when none
    // The field index of the last top-level key, nullopt after an unknown key.
    std::optional<std::size_t> current_;
    // Top-level array elements met so far.
    std::size_t count_ = 0;
    bool done_ = false;
    std::string error_;
};

} // namespace

// The byte-order mark is refused before parsing, because the parser would otherwise skip it.
boost::system::result<Record, std::string> read_record(std::string_view text, const RecordType& type)
{
    if (starts_with_bom(text))
        return std::string("expected value (a byte-order mark is not allowed) at line 1 column 1");
    // Every increment of either iterator moves furthest, which the reader uses for positions.
    const char* furthest = text.data();
    RecordReader reader(type, text, &furthest);
    bool ok = false;
    try {
        ok = Json::sax_parse(TrackingIterator(text.data(), &furthest),
                             TrackingIterator(text.data() + text.size(), &furthest), &reader);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // A parse stopped without a message from the reader gets a generic one.
    if (!ok) return reader.error().empty() ? std::string("malformed JSON") : reader.error();
    return reader.take();
}

} // namespace zelvo::json
