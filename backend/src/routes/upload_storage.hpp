// Upload storage: where the bytes of an uploaded file are kept.
//
// Every file lives in uploads/<kb_id>/ under its document id, followed by the extension of the
// name the client sent (its case kept). Nothing else of the client's file name reaches the path,
// so no name, however it is built (separators, "..", NUL bytes, thousands of characters), can put
// a file anywhere but in its knowledge base's folder.
#pragma once

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::routes {

// The extension of a file name: taken from its last component that is neither empty nor ".",
// components being separated by "/" or "\"; none when that component has no ".", its only "." is
// its first character, or it is ".."; otherwise everything after its last "." (possibly empty).
// The suffix is "." followed by that extension, or the empty text when there is none.
std::string extension_suffix(std::string_view file_name);

// The folder of one knowledge base's uploads: uploads/<kb_id>, relative to the working directory.
std::filesystem::path upload_folder(std::string_view kb_id);

// uploads/<kb_id>/<document id><suffix>.
std::filesystem::path stored_path(std::string_view kb_id, std::string_view document_id, std::string_view file_name);

struct StoreError {
    enum class Step { folder, file } step;
    std::string text; // the operating system's description of the fault
};

// Creates the folder (with every missing parent) and writes the content to the stored path,
// replacing a file of that name. Each folder on the way is opened without following a symbolic
// link, so a link there fails the folder step instead of leading the file outside uploads/. Fails
// without touching the disk when kb_id could not form a plain folder name, and before any file is
// written when the suffix holds a NUL byte.
boost::system::result<std::filesystem::path, StoreError> store_upload(std::string_view kb_id,
                                                                      std::string_view document_id,
                                                                      std::string_view file_name,
                                                                      std::string_view content);

} // namespace zelvo::routes
