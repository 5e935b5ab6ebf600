// Fuzzes the strict JSON reader and the typed-record reader with arbitrary bytes. Whatever the
// input, each call returns a value or an error description; a record that is read holds exactly
// one value per declared field, of the declared kind, and a value that parses serialises again.
#include "json/record.hpp"
#include "json/strict.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const zelvo::json::RecordType& login_like()
{
    using zelvo::json::FieldKind;
    static const zelvo::json::RecordType type{
        "struct FuzzRecord", {{"username", FieldKind::string}, {"password", FieldKind::string}, {"n", FieldKind::u64}}};
    return type;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = zelvo::json::parse_value(text)) {
        (void)value->dump();
    } else if (value.error().empty()) {
        std::abort(); // a refusal must say why
    }

    const auto& type = login_like();
    auto record = zelvo::json::read_record(text, type);
    if (record) {
        if (record->size() != type.fields.size()) std::abort();
        for (std::size_t i = 0; i < type.fields.size(); ++i) {
            const bool is_string = std::holds_alternative<std::string>((*record)[i]);
            if (is_string != (type.fields[i].kind == zelvo::json::FieldKind::string)) std::abort();
        }
    } else if (record.error().empty()) {
        std::abort();
    }
    return 0;
}
