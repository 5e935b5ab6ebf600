// Generic strict parsing: nlohmann/json's parser drives a DOM builder of our own through its
// public SAX interface, and the builder refuses nesting past max_depth before it grows the value.
#include "json/strict.hpp"

#include "json/position.hpp"

#include <utility>
#include <vector>

namespace zelvo::json {

namespace {

using Json = nlohmann::json;

class DepthLimitedDom final : public nlohmann::json_sax<Json> {
public:
    DepthLimitedDom(Json& root, std::string_view text, const char** furthest)
        : root_(root), text_(text), furthest_(furthest)
    {
    }

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool key(string_t& v) override
    {
        key_ = std::move(v);
        return true;
    }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) override
    {
        error_ = syntax_error_text(ex.what(), text_, position);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Places a value where the parser stands: the root, the next element of the open array, or
    // the open object's member under the last key (a repeated key's later value replaces the
    // earlier one, in the earlier one's place).
    Json* place(Json value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& member = parent[key_];
        member = std::move(value);
        return &member;
    }

    bool put(Json value)
    {
        place(std::move(value));
        return true;
    }

    bool open(Json empty)
    {
        if (open_.size() >= max_depth) {
            error_ = "recursion limit exceeded" + position_text(text_, *furthest_);
            return false;
        }
        open_.push_back(place(std::move(empty)));
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::string_view text_;
    const char** furthest_;
    std::vector<Json*> open_; // the arrays and objects not yet closed, outermost first
    string_t key_;
    std::string error_;
};

} // namespace

boost::system::result<nlohmann::json, std::string> parse_value(std::string_view text)
{
    // nlohmann/json skips a leading byte-order mark; a JSON text may not start with one.
    using Result = boost::system::result<nlohmann::json, std::string>;
    // nlohmann::json converts from a string, so each side of the result is named explicitly.
    auto failure = [](std::string why) { return Result(boost::system::in_place_error, std::move(why)); };
    if (starts_with_bom(text)) return failure("expected value (a byte-order mark is not allowed) at line 1 column 1");
    Json root;
    const char* furthest = text.data();
    DepthLimitedDom sax(root, text, &furthest);
    bool ok = false;
    try {
        ok = Json::sax_parse(TrackingIterator(text.data(), &furthest),
                             TrackingIterator(text.data() + text.size(), &furthest), &sax);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!ok) return failure(sax.error().empty() ? std::string("malformed JSON") : sax.error());
    return Result(boost::system::in_place_value, std::move(root));
}

} // namespace zelvo::json
