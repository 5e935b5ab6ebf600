// Generic strict parsing: nlohmann/json's own DOM builder behind a SAX filter that counts depth.
#include "json/strict.hpp"

#include "json/position.hpp"

namespace zelvo::json {

namespace {

using Json = nlohmann::json;

class DepthLimitedDom {
public:
    DepthLimitedDom(Json& root, std::string_view text, const char** furthest)
        : dom_(root, false), text_(text), furthest_(furthest)
    {
    }

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_object()
    {
        --depth_;
        return dom_.end_object();
    }
    bool end_array()
    {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
    {
        error_ = syntax_error_text(ex.what(), text_, position);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter()
    {
        if (++depth_ <= max_depth) return true;
        error_ = "recursion limit exceeded" + position_text(text_, *furthest_);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::string_view text_;
    const char** furthest_;
    std::size_t depth_ = 0;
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
