// One SAX pass over an embeddings answer; see embeddings_answer.hpp.
#include "embedder/embeddings_answer.hpp"

#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <limits>

namespace zelvo {

namespace {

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

class Reader {
public:
    using json = nlohmann::json;

    explicit Reader(bool first_item_only) : first_item_only_(first_item_only) {}

    EmbeddingsAnswer answer;
    std::string error;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool string(json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool number_integer(json::number_integer_t value) { return number(static_cast<double>(value), std::nullopt); }
    bool number_unsigned(json::number_unsigned_t value) { return number(static_cast<double>(value), value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return number(value, std::nullopt); }

    bool start_object(std::size_t)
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
        return true;
    }

    bool start_array(std::size_t)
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
        return true;
    }

    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(json::string_t& name)
    {
        key_ = Key::other;
        if (frames_.back() == Frame::root_object && name == "data") key_ = Key::data;
        if (frames_.back() == Frame::item_object && name == "index") key_ = Key::index;
        if (frames_.back() == Frame::item_object && name == "embedding") key_ = Key::embedding;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        error = e.what();
        return false;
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

    bool scalar()
    {
        other_value();
        return true;
    }

    bool number(double value, std::optional<std::uint64_t> unsigned_value)
    {
        if (!frames_.empty() && frames_.back() == Frame::embedding_array) {
            item().embedding->push_back(nearest_float(value));
            return true;
        }
        if (!frames_.empty() && value_slot() == Slot::index) {
            item().index = unsigned_value;
            return true;
        }
        return scalar();
    }

    bool end()
    {
        if (frames_.back() == Frame::embedding_array && item().embedding) last_length_ = item().embedding->size();
        frames_.pop_back();
        return true;
    }

    bool first_item_only_;
    std::size_t last_length_ = 0;
    std::vector<Frame> frames_;
    Key key_ = Key::other;
};

} // namespace

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::string_view body, bool first_item_only)
{
    Reader reader(first_item_only);
    if (!nlohmann::json::sax_parse(body, &reader)) return std::move(reader.error);
    return std::move(reader.answer);
}

boost::system::result<EmbeddingsAnswer, std::string> read_embeddings_answer(std::istream& body, bool first_item_only)
{
    Reader reader(first_item_only);
    if (!nlohmann::json::sax_parse(body, &reader)) return std::move(reader.error);
    return std::move(reader.answer);
}

} // namespace zelvo
