// Status codes: the server's own reason phrases and the status line it
// writes, whatever phrase an upstream host sent.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The reason phrase for a code, or "" for a code the table lacks.
std::string_view statusText(int code);

// "HTTP/1.1 200 OK\r\n"; a code without a phrase reads
// "HTTP/1.1 421 status code 421\r\n".
std::string statusLine(bool http11, int code);

// True when a reply with this status may carry a body (not 1xx, 204, 304).
bool statusAllowsBody(int code);

}  // namespace http
