#pragma once
// Answers whose status forbids a body, in HTTP/1.1 and HTTP/2 alike: informational ones,
// 204 No Content and 304 Not Modified.

namespace kestu::server::http {

inline bool has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace kestu::server::http
