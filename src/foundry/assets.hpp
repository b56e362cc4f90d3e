#pragma once
// File references inside converted documents: each referenced Foundry file is read once per
// run, handed to the asset sink, and the reference replaced by the stored one. What cannot be
// stored keeps its Foundry path and is listed in the report.

#include <optional>
#include <string>
#include <string_view>

#include "foundry/converter.hpp"

namespace kestu::foundry {

// Longest text taken for a file reference.
inline constexpr std::size_t max_reference_bytes = 1024;

bool is_media_extension(std::string_view lower_extension);

// "%" and two hexadecimal digits become that byte; the result read as UTF-8 (U+FFFD for
// ill-formed sequences).
std::string percent_decode(std::string_view text);

// The decoded path when the text is a reference to a local media file (no web address, data
// URI or stored asset, no HTML); query and fragment dropped.
std::optional<std::string> local_file_reference(std::string_view text);

// Resolves, reads and stores one referenced file, once per run.
std::optional<std::string> store_referenced_file(Converter& converter, const std::string& reference);

// Rewrites every file reference in a JSON value: whole texts, and quoted src= values in HTML.
void rewrite_asset_refs(Converter& converter, json::Value& value);

}  // namespace kestu::foundry
