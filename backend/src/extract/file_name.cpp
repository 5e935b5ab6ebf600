#include "extract/file_name.hpp"

#include "utf8/utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace zelvo {

namespace {

// glibc's C.UTF-8 locale carries the simple case mappings of the whole Unicode range; it is
// made once and used only through the *_l functions, so the process locale stays untouched.
locale_t unicode_ctype()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t simple_lower(char32_t c)
{
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    const locale_t locale = unicode_ctype();
    if (locale == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased_letter(char32_t c)
{
    const locale_t locale = unicode_ctype();
    if (locale == static_cast<locale_t>(nullptr)) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const auto w = static_cast<wint_t>(c);
    return iswupper_l(w, locale) || iswlower_l(w, locale);
}

} // namespace

std::optional<std::string_view> file_extension(std::string_view file_name)
{
    std::string_view component;
    std::size_t end = file_name.size();
    while (end > 0) {
        const std::size_t sep = file_name.find_last_of("/\\", end - 1);
        const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
        const std::string_view candidate = file_name.substr(begin, end - begin);
        if (!candidate.empty() && candidate != ".") {
            component = candidate;
            break;
        }
        if (sep == std::string_view::npos) break;
        end = sep;
    }
    if (component.empty() || component == "..") return std::nullopt;
    const std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return component.substr(dot + 1);
}

std::string format_key(std::string_view file_name)
{
    return to_lower_unicode(file_extension(file_name).value_or(""));
}

std::string to_lower_unicode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t previous = 0;
    while (pos < text.size()) {
        const auto d = utf8::decode_at(text, pos);
        if (!d.valid) {
            out.push_back(text[pos]);
            pos += 1;
            previous = 0;
            continue;
        }
        const char32_t c = d.code_point;
        pos += d.length;
        if (c == U'\u0130') {
            // The one unconditional mapping to two characters: i with a combining dot above.
            out += "i\xCC\x87";
        } else if (c == U'\u03A3') {
            // Capital sigma ends a word as the final form: after a cased letter, before none.
            const bool before_letter = pos < text.size() && utf8::decode_at(text, pos).valid &&
                                       is_cased_letter(utf8::decode_at(text, pos).code_point);
            const bool final_form = previous != 0 && is_cased_letter(previous) && !before_letter;
            utf8::append(out, final_form ? U'\u03C2' : U'\u03C3');
        } else {
            utf8::append(out, simple_lower(c));
        }
        previous = c;
    }
    return out;
}

} // namespace zelvo
