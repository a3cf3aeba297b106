#pragma once
// The singer page server's HTTP answers: the page's own files from the program's resources, and
// short plain-text refusals. Every answer carries the same strict security headers: the page
// loads nothing from anywhere else, runs no inline script and cannot be framed.
#include <QByteArray>
#include <string_view>

namespace quaverly {

struct HttpRequestHead;

namespace PageResponse {

inline constexpr char contentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The answer to a GET or HEAD of one of the page's files ("/" is the page itself); 404, 405 or
// 400 otherwise. `keepAlive` says whether the connection may carry another request.
QByteArray forRequest(const HttpRequestHead& head, bool& keepAlive);
// A plain-text answer that ends the connection, e.g. 403 for a WebSocket from a foreign page.
QByteArray refusal(int status, std::string_view reason, std::string_view text);

}  // namespace PageResponse
}  // namespace quaverly
