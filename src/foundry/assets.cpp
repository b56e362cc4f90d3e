/*
 * Finds file references in JSON documents and swaps them for references to stored assets.
 * rewrite_asset_refs walks a value; a text that is a path as a whole goes through
 * local_file_reference, and other text with quoted src= values goes through rewrite_src_values.
 * Both hand the decoded path to store_referenced_file, which remembers its answer in
 * converter.stored, failures included. A reference without an answer stays as it was written, and
 * the report says why.
 */
#include "foundry/assets.hpp"

#include <array>

#include <fmt/format.h>

#include "foundry/files.hpp"
#include "html/tag_scanner.hpp"
#include "shared/percent.hpp"

namespace kestu::foundry {

namespace {

constexpr std::string_view svg_note = "SVG images are stored as PNG renderings";

}  // namespace

bool is_media_extension(std::string_view lower_extension) {
  static constexpr std::array<std::string_view, 17> extensions{"png", "jpg",  "gif",  "svg",  "bmp",  "mp4",
                                                               "m4v", "ogg",  "oga",  "mp3",  "wav",  "pdf",
                                                               "webp", "jpeg", "avif", "webm", "flac"};
  // The comparison is exact, so callers have to pass the extension in lower case and without its
  // dot.
  return std::ranges::find(extensions, lower_extension) != extensions.end();
}

std::string percent_decode(std::string_view text) { return lossy_utf8(shared::percent_decode(text)); }

std::optional<std::string> local_file_reference(std::string_view text) {
  // The limit is on the text as written, before the query is cut and escapes are decoded.
  if (text.size() > max_reference_bytes) return std::nullopt;
  if (text.starts_with("data:") || text.starts_with("asset:")) return std::nullopt;
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  if (text.find_first_of("<\n") != std::string_view::npos) return std::nullopt;
  // The query is cut before decoding, so an escaped question mark stays part of the name:
  // "a%3Fb.png" gives "a?b.png".
  std::string_view path = text.substr(0, text.find_first_of("?#"));
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!is_media_extension(html::ascii_lowercase(path.substr(dot + 1)))) return std::nullopt;
  std::string decoded = percent_decode(path);
  // The C calls that open the file would stop at a NUL and open another file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

namespace {

// Reads and stores a found file; the answer is the stored reference or nothing, with the
// report told why not.
std::optional<std::string> store_found_file(Converter& converter, const std::string& reference,
                                            const std::filesystem::path& file) {
  auto& report = converter.report;
  // Reports the reference together with its cause, and returns the empty answer so that callers
  // can return the call itself.
  auto missing = [&](std::string_view error) {
    report.missing_files.push_back(fmt::format("{} ({})", reference, error));
    return std::nullopt;
  };
  // The size first: a file the store refuses as too large is never read into memory.
  auto size = regular_file_size(file);
  if (!size) return missing(size.error());
  if (auto refusal = converter.assets.refuse_size(*size)) return missing(*refusal);
  auto bytes = read_regular_file(file);
  if (!bytes) return missing(bytes.error());

  std::string name = file.has_filename() ? path_text(file.filename()) : std::string{};
  auto outcome = converter.assets.store(std::as_bytes(std::span(bytes->data(), bytes->size())), name);
  if (auto* stored = std::get_if<AssetStored>(&outcome)) {
    ++report.assets;
    // The note is made only when a reference to an SVG really came back as a PNG.
    if (html::ascii_lowercase(reference).ends_with(".svg") && stored->reference.ends_with(".png"))
      report_note(report, NoteSeverity::approximated, svg_note, reference);
    return stored->reference;
  }
  if (std::holds_alternative<AssetUnsupported>(outcome)) {
    report.unsupported_files.push_back(reference);
    return std::nullopt;
  }
  return missing(std::get<AssetFailed>(outcome).error);
}

}  // namespace

std::optional<std::string> store_referenced_file(Converter& converter, const std::string& reference) {
  // The key is the decoded path without its query, so "a.png?v=1" and "a.png?v=2" share one entry.
  // An empty answer is cached too, which keeps a missing file from being looked up and reported
  // again at each use.
  if (auto cached = converter.stored.find(reference); cached != converter.stored.end()) return cached->second;
  std::optional<std::string> answer = converter.assets.existing_asset(reference);
  if (!answer) {
    // A file on disk wins over the module check; only an unlocated path is put down to a module
    // that is not installed, and what remains is plainly missing.
    if (auto file = locate_foundry_file(converter.manifest, reference)) {
      answer = store_found_file(converter, reference, *file);
    } else if (auto module = missing_module(converter.manifest, reference)) {
      converter.report.not_installed[*module].push_back(reference);
    } else {
      converter.report.missing_files.push_back(reference);
    }
  }
  converter.stored.emplace(reference, answer);
  return answer;
}

namespace {

std::string rewrite_src_values(Converter& converter, std::string_view text) {
  constexpr std::string_view marker = "src=";
  std::string out;
  out.reserve(text.size());
  // Everything before this index has already been copied to out, so each way through the loop must
  // move it past what it appended.
  std::size_t at = 0;
  for (;;) {
    auto found = text.find(marker, at);
    if (found == std::string_view::npos) break;
    std::size_t value_start = found + marker.size();
    out.append(text.substr(at, value_start - at));
    at = value_start;
    // For an unquoted value only the marker has been copied; the search goes on right behind it
    // and the value is copied unchanged later.
    if (value_start >= text.size() || (text[value_start] != '"' && text[value_start] != '\'')) continue;
    char quote = text[value_start];
    auto close = text.find(quote, value_start + 1);
    // Without a closing quote the rest may still hold another src= with the other kind of quote,
    // so the scan goes on instead of stopping.
    if (close == std::string_view::npos) continue;
    std::string_view value = text.substr(value_start + 1, close - value_start - 1);
    std::optional<std::string> stored;
    if (auto reference = local_file_reference(value)) stored = store_referenced_file(converter, *reference);
    out += quote;
    if (stored) {
      // HTML gets a URL path where whole texts get the stored form: "asset:a.png" becomes
      // "/assets/a.png" here.
      std::string_view hash_and_extension = *stored;
      while (hash_and_extension.starts_with("asset:")) hash_and_extension.remove_prefix(6);
      out += "/assets/";
      out += hash_and_extension;
    } else {
      out += value;
    }
    out += quote;
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

void rewrite_asset_refs(Converter& converter, json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // A text that passes as a path is not searched for src= values, even when the file cannot be
      // stored.
      if (auto reference = local_file_reference(text)) {
        if (auto stored = store_referenced_file(converter, *reference)) value = std::move(*stored);
      } else if (text.find("src=") != std::string::npos) {
        value = rewrite_src_values(converter, text);
      }
      break;
    }
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      // Iterating over an object yields its member values, so keys are left as they are.
      for (auto& element : value) rewrite_asset_refs(converter, element);
      break;
    default: break;
  }
}

}  // namespace kestu::foundry
