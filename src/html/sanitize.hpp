#pragma once
// The one sanitiser for HTML that comes from outside (imported journal pages, text written by
// AI tools). It keeps an allow-list of tags and attributes and rebuilds the markup from the
// tokens the tag scanner reads, so nothing the browser could take for script survives and a
// second pass changes nothing.

#include <string>
#include <string_view>

namespace kestu::html {

// - text is copied; a '<' that starts no tag is written "&lt;";
// - comments, declarations and processing instructions go;
// - script, style, template, noscript, iframe, object, embed, svg, math, textarea and select
//   go with their content; other tags that are not kept go, their content stays;
// - kept tags keep class, id, title, alt, width, height, colspan, rowspan and data-*; `href`
//   (a) and `src` (img, video, audio, source) only with a safe URL; `style` only without
//   anything that can load or run something. Values are re-quoted with & < > " escaped.
std::string sanitize_html(std::string_view html);

// Whether a (decoded) URL may stand in a kept `href` or `src`: relative, http:, https: or
// mailto:, and for an image also data:image/png, jpeg, gif or webp.
bool is_safe_url(std::string_view url, bool image);

// Whether a (decoded) style attribute value can neither load nor run anything.
bool is_safe_style(std::string_view style);

}  // namespace kestu::html
