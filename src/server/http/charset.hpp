#pragma once
// The response mapper every answer passes last: text, SVG and script answers whose content
// type names no character set get "; charset=utf-8", so browsers never guess. Only the
// content-type header is touched; status, body and other headers stay as they are.

#include "server/http/handler.hpp"

namespace kestu::server::http {

void add_utf8_charset(Response& response);

}  // namespace kestu::server::http
