// The log filter: which events pass, read from the ZELVO_LOG environment variable.
//
// The value is a comma-separated list of directives: a level name for every target ("info"),
// a target prefix with a level ("zelvo_backend::routes=debug"), or a target prefix alone (every
// level of that target). Level names are error, warn, info, debug, trace and off, in any case.
// The directive with the longest matching target prefix decides; a bare level applies to targets
// that no prefix matches; with prefixes only, other targets pass nothing. Empty entries are
// skipped, and a value without any directive counts as unset.
#pragma once

#include "log/log.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::log {

class Filter {
public:
    // INFO, WARN and ERROR for every target: the filter when the variable is unset.
    static Filter default_filter();
    // Lets nothing pass: the filter after a value that could not be read.
    static Filter none();
    // The description names the directive that could not be read and why.
    static boost::system::result<Filter, std::string> parse(std::string_view value);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;         // empty: the bare level
        std::optional<Level> least; // nullopt: off
    };
    std::vector<Directive> directives_; // longest target first
};

// The filter for a raw environment value (nullopt: unset). Problems are reported through
// `complaint` as the one line to write on standard error (without its newline).
Filter filter_from_environment(const char* variable, std::optional<std::string_view> value, std::string& complaint);

} // namespace zelvo::log
