// The events of Boost.JSON's incremental parser built into an EmbeddingsAnswer; see
// embeddings_answer.hpp.
#include "embedder/embeddings_answer.hpp"

#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON is used header-only: this is the one translation unit that holds its definitions.
#include <boost/json/src.hpp>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelvo {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// The nearest 32-bit float, overflowing to infinity as IEEE rounding does (a plain cast of a
// value beyond the float range is undefined).
float nearest_float(double value)
{
    double magnitude = std::fabs(value);
    if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
    // Half a unit in the last place above FLT_MAX still rounds down to it.
    constexpr double halfway_to_infinity = static_cast<double>(FLT_MAX) + 0x1p103;
    float rounded = magnitude < halfway_to_infinity ? FLT_MAX : std::numeric_limits<float>::infinity();
    return value < 0 ? -rounded : rounded;
}

// What the value being read is to the answer: the reader keeps a stack of the containers it is
// inside and, within the two kinds of object that matter, which key the next value belongs to.
enum class Frame { root_object, data_array, item_object, embedding_array, ignored };
enum class Key { other, data, index, embedding };

// The answer as the events of a JSON reading build it.
class Builder {
public:
    explicit Builder(bool first_item_only) : first_item_only_(first_item_only) {}

    EmbeddingsAnswer answer;

    void scalar() { other_value(); }
    void number_integer(std::int64_t value) { number(static_cast<double>(value), std::nullopt); }
    void number_unsigned(std::uint64_t value) { number(static_cast<double>(value), value); }
    void number_float(double value) { number(value, std::nullopt); }

    void start_object()
    {
        if (frames_.empty()) {
            answer.root_is_object = true;
            frames_.push_back(Frame::root_object);
        } else if (value_slot() == Slot::item) {
            answer.data->push_back({true, std::nullopt, std::nullopt});
            frames_.push_back(Frame::item_object);
        } else {
            other_value();
            frames_.push_back(Frame::ignored);
        }
    }

    void start_array()
    {
        const Slot slot = frames_.empty() ? Slot::none : value_slot();
        if (slot == Slot::data) {
            answer.data.emplace();
            frames_.push_back(Frame::data_array);
        } else if (slot == Slot::embedding) {
            // Vectors of one answer have one length, mostly: the last one's sizes the next, so no
            // vector ends with room it does not use.
            item().embedding.emplace().reserve(last_length_);
            frames_.push_back(Frame::embedding_array);
        } else {
            other_value();
            frames_.push_back(Frame::ignored);
        }
    }

    void end()
    {
        if (frames_.back() == Frame::embedding_array && item().embedding) last_length_ = item().embedding->size();
        frames_.pop_back();
    }

    void key(std::string_view name)
    {
        key_ = Key::other;
        if (frames_.back() == Frame::root_object && name == "data") key_ = Key::data;
        if (frames_.back() == Frame::item_object && name == "index") key_ = Key::index;
        if (frames_.back() == Frame::item_object && name == "embedding") key_ = Key::embedding;
    }

private:
    // Where the value that starts now goes.
    enum class Slot { none, data, index, embedding, item, skipped_item };

    Slot value_slot() const
    {
        switch (frames_.back()) {
        case Frame::root_object:
            return key_ == Key::data ? Slot::data : Slot::none;
        case Frame::data_array:
            return first_item_only_ && !answer.data->empty() ? Slot::skipped_item : Slot::item;
        case Frame::item_object:
            return key_ == Key::index ? Slot::index : key_ == Key::embedding ? Slot::embedding : Slot::none;
        case Frame::embedding_array:
        case Frame::ignored:
            return Slot::none;
        }
        return Slot::none;
    }

    EmbeddingsAnswer::Item& item() { return answer.data->back(); }

    // A value that is not what its place wants: "data" or "index" or "embedding" of the wrong
    // kind is as good as absent (and replaces an earlier one of the same key); an item that is
    // not an object still counts as an item.
    void other_value()
    {
        if (frames_.empty()) return;
        switch (value_slot()) {
        case Slot::data:
            answer.data.reset();
            break;
        case Slot::index:
            item().index.reset();
            break;
        case Slot::embedding:
            item().embedding.reset();
            break;
        case Slot::item:
            answer.data->emplace_back();
            break;
        case Slot::skipped_item:
        case Slot::none:
            break;
        }
    }

    void number(double value, std::optional<std::uint64_t> unsigned_value)
    {
        if (!frames_.empty() && frames_.back() == Frame::embedding_array) {
            item().embedding->push_back(nearest_float(value));
            return;
        }
        if (!frames_.empty() && value_slot() == Slot::index) {
            item().index = unsigned_value;
            return;
        }
        other_value();
    }

    bool first_item_only_;
    std::size_t last_length_ = 0;
    std::vector<Frame> frames_;
    Key key_ = Key::other;
};

// The parser's handler. Numbers are classed as a JSON value classes them: a text without
// fraction or exponent is an unsigned integer, or a signed one when it has a minus sign (so -0
// is the signed 0), as long as it fits 64 bits; anything else is a double, correctly rounded
// from the text (the parser's own double may be a unit off in its last place, except in the
// case exact_operands names).
class Handler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Handler(bool first_item_only) : builder(first_item_only) {}

    Builder builder;
    bool number_overflow = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return builder.start_object(), true; }
    bool on_object_end(std::size_t, error_code&) { return builder.end(), true; }
    bool on_array_begin(error_code&) { return builder.start_array(), true; }
    bool on_array_end(std::size_t, error_code&) { return builder.end(), true; }

    bool on_key_part(string_view part, std::size_t, error_code&)
    {
        // Only short keys matter; a longer one is some other key whatever its end.
        if (key_.size() <= longest_key) key_.append(part.data(), std::min(part.size(), longest_key + 1));
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&)
    {
        on_key_part(part, 0, ignored_);
        builder.key(key_);
        key_.clear();
        return true;
    }

    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return builder.scalar(), true; }
    bool on_bool(bool, error_code&) { return builder.scalar(), true; }
    bool on_null(error_code&) { return builder.scalar(), true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    bool on_number_part(string_view part, error_code&)
    {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t value, string_view part, error_code&)
    {
        const bool signed_text = number_.empty() ? part.starts_with('-') : number_.front() == '-';
        number_.clear();
        if (value >= 0 && !signed_text) {
            builder.number_unsigned(static_cast<std::uint64_t>(value));
        } else {
            builder.number_integer(value);
        }
        return true;
    }
    bool on_uint64(std::uint64_t value, string_view, error_code&)
    {
        number_.clear();
        builder.number_unsigned(value);
        return true;
    }
    bool on_double(double parsed, string_view part, error_code& ec)
    {
        std::string_view text(part.data(), part.size());
        if (!number_.empty()) {
            number_.append(part.data(), part.size());
            text = number_;
        }
        const bool integer_form = text.find_first_of(".eE") == std::string_view::npos;
        if (integer_form && text.find_first_not_of("-0") == std::string_view::npos) {
            builder.number_integer(0);
        } else {
            const double value = exact_operands(text) ? parsed : correctly_rounded(text);
            if (!std::isfinite(value)) {
                number_overflow = true;
                ec = boost::json::error::exponent_overflow;
                return false;
            }
            builder.number_float(value);
        }
        number_.clear();
        return true;
    }

private:
    static constexpr std::size_t longest_key = 9; // "embedding"

    // The parser divides the digits, as an integer, by a power of ten. When the text has at most
    // 15 digits and no exponent, both are exact doubles (below 2^53, and 10^k for k <= 15), so its
    // one division is correctly rounded: the usual shape of a vector's numbers, read once.
    static bool exact_operands(std::string_view text)
    {
        if (text.size() > 17) return false;
        std::size_t digits = 0;
        for (char c : text) {
            if (c == 'e' || c == 'E') return false;
            digits += c >= '0' && c <= '9';
        }
        return digits <= 15;
    }

    static double correctly_rounded(std::string_view text)
    {
        double value = 0;
        auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && stop == text.data() + text.size()) return value;
        // Out of the double range: strtod's reading, zero or a subnormal below it, infinity above.
        return std::strtod(std::string(text).c_str(), nullptr);
    }

    std::string key_;
    std::string number_; // the parts of a number split between pieces
    error_code ignored_;
};

boost::json::parse_options strict_options()
{
    boost::json::parse_options options;
    // A JSON value's reading knows no depth limit; this one is far past any answer's shape.
    options.max_depth = std::size_t(1) << 20;
    return options;
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

} // namespace

struct EmbeddingsAnswerReader::Impl {
    explicit Impl(bool first_item_only) : parser(strict_options(), first_item_only) {}

    bool fail(const error_code& ec)
    {
        failure = ec;
        return false;
    }

    boost::json::basic_parser<Handler> parser;
    // How much of a leading byte-order mark has been read; a body that starts with part of one
    // is no JSON text.
    std::size_t mark_read = 0;
    bool started = false;
    // A NUL byte after the value ends the text, as it ends a JSON value's reading of it.
    bool ended = false;
    error_code failure;
};

EmbeddingsAnswerReader::EmbeddingsAnswerReader(bool first_item_only) : impl_(std::make_unique<Impl>(first_item_only)) {}

EmbeddingsAnswerReader::~EmbeddingsAnswerReader() = default;

bool EmbeddingsAnswerReader::write(std::string_view piece)
{
    Impl& impl = *impl_;
    if (impl.failure) return false;
    if (impl.ended) return true;
    if (!impl.started) {
        while (!piece.empty() && impl.mark_read < byte_order_mark.size() &&
               (impl.mark_read > 0 || piece.front() == byte_order_mark.front())) {
            if (piece.front() != byte_order_mark[impl.mark_read]) return impl.fail(boost::json::error::syntax);
            piece.remove_prefix(1);
            ++impl.mark_read;
        }
        if (piece.empty()) return true;
        if (impl.mark_read > 0 && impl.mark_read < byte_order_mark.size()) return impl.fail(boost::json::error::syntax);
        impl.started = true;
    }
    error_code ec;
    const std::size_t read = impl.parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec) return impl.fail(ec);
    // The parser stops after a whole value and its trailing blanks: anything more is a second text.
    if (read < piece.size()) {
        if (piece[read] != '\0') return impl.fail(boost::json::error::extra_data);
        impl.ended = true;
    }
    return true;
}

boost::system::result<EmbeddingsAnswer, std::string> EmbeddingsAnswerReader::finish()
{
    Impl& impl = *impl_;
    if (!impl.failure) {
        if (impl.mark_read > 0 && impl.mark_read < byte_order_mark.size()) {
            impl.fail(boost::json::error::syntax);
        } else if (!impl.parser.done()) {
            // The end of the body ends a number at the top, or finds the text cut short.
            error_code ec;
            impl.parser.write_some(false, nullptr, 0, ec);
            if (ec) impl.fail(ec);
        }
    }
    if (impl.failure) {
        if (impl.parser.handler().number_overflow) return std::string("parse error: number out of range");
        return "parse error: " + impl.failure.message();
    }
    return std::move(impl.parser.handler().builder.answer);
}

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::string_view body, bool first_item_only)
{
    EmbeddingsAnswerReader reader(first_item_only);
    reader.write(body);
    return reader.finish();
}

} // namespace zelvo
