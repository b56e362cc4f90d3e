#pragma once
// Plain text written into HTML: '&', '<' and '>' become character references, and inside a
// double-quoted attribute value '"' as well.

#include <string>
#include <string_view>

namespace kestu::html {

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

std::string escaped_text(std::string_view text);
std::string escaped_attribute(std::string_view value);

}  // namespace kestu::html
