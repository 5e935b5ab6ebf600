// poppler reports what is wrong with a document only through its error callback; the callback
// is installed once for the process (which also keeps poppler from writing to stderr) and
// collects the messages of the calling thread, so concurrent extractions keep their reasons
// apart.
#include "extract/pdf.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

namespace {

constexpr std::size_t kept_messages = 4;

thread_local std::vector<std::string> poppler_messages;

void collect_message(const std::string& message, void*)
{
    // A damaged file repeats the same complaint many times; one of each is enough.
    if (poppler_messages.size() < kept_messages &&
        std::find(poppler_messages.begin(), poppler_messages.end(), message) == poppler_messages.end())
        poppler_messages.push_back(message);
}

void install_error_collector()
{
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(&collect_message, nullptr); });
}

std::string load_failure_reason()
{
    if (poppler_messages.empty()) return "not a readable PDF document";
    std::string reason;
    for (const auto& message : poppler_messages) {
        if (!reason.empty()) reason += "; ";
        reason += message;
    }
    return reason;
}

TextResult extract(std::string_view bytes, std::size_t text_limit)
{
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return text_error("解析PDF失败: file too large");
    // poppler keeps pointing into the buffer; `bytes` outlives the document here.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return text_error("解析PDF失败: " + load_failure_reason());
    if (document->is_locked()) return text_error("解析PDF失败: the document is encrypted and needs a password");
    std::string text;
    const int pages = document->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        const auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.append(utf8.data(), utf8.size());
        if (text.size() > text_limit)
            return text_error("解析PDF失败: the text is longer than " + std::to_string(text_limit) + " bytes");
    }
    return text_value(std::move(text));
}

} // namespace

TextResult pdf_text(std::string_view bytes, std::size_t text_limit)
{
    install_error_collector();
    poppler_messages.clear();
    try {
        auto result = extract(bytes, text_limit);
        poppler_messages.clear();
        return result;
    } catch (const std::exception& e) {
        poppler_messages.clear();
        return text_error(std::string("解析PDF失败: ") + e.what());
    }
}

} // namespace zelvo
