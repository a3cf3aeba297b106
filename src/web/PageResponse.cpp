/*
 * Builds complete HTTP answers as byte arrays, without touching a socket. forRequest judges the
 * version, announced bodies and the method, in that order, then looks the path up in a table of
 * the page's files filled once from the resources. All answers are put together by answer(), which
 * adds the security headers, and the caller learns through keepAlive whether to leave the
 * connection open.
 */
#include "web/PageResponse.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QString>
#include <string>

#include "web/HttpRequestHead.h"

namespace quaverly::PageResponse {

namespace {

// Endings are matched case-sensitively. Since answers carry nosniff, a script or style sheet with
// an ending unknown here would be refused by the browser, so a new kind of file needs a line of
// its own.
QByteArray contentType(const QString& name) {
    if (name.endsWith(".html")) return "text/html; charset=utf-8";
    if (name.endsWith(".js") || name.endsWith(".mjs")) return "text/javascript; charset=utf-8";
    if (name.endsWith(".css")) return "text/css; charset=utf-8";
    if (name.endsWith(".svg")) return "image/svg+xml";
    if (name.endsWith(".png")) return "image/png";
    if (name.endsWith(".webmanifest") || name.endsWith(".json")) return "application/manifest+json";
    return "application/octet-stream";
}

// Only plain file names of the page's folder: no dots at the start, no slashes, no escapes.
bool isPlainName(std::string_view name) {
    // Emptiness is tested first because front() needs at least one character.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// The reference points to static storage and stays valid after the call. `found` tells a missing
// file from an empty one.
const QByteArray& page(const QString& name, bool& found) {
    // The resources never change while the program runs: all are read once, the first time any
    // server answers (a function-local static is made once whichever thread gets there first).
    static const QHash<QString, QByteArray> files = [] {
        QHash<QString, QByteArray> all;
        for (const QString& entry : QDir(":/web").entryList(QDir::Files)) {
            QFile file(":/web/" + entry);
            if (file.open(QIODevice::ReadOnly)) all.insert(entry, file.readAll());
        }
        return all;
    }();
    static const QByteArray none;
    auto it = files.find(name);
    found = it != files.end();
    return found ? *it : none;
}

QByteArray securityHeaders() {
    return QByteArray("Content-Security-Policy: ") + contentSecurityPolicy +
           "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
           "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Resource-Policy: same-origin\r\n"
           "Permissions-Policy: microphone=(self), camera=(), geolocation=()\r\n"
           "Cache-Control: no-store\r\n";
}

// Content-Length gives the body's size even when withBody is false, as an answer to HEAD should.
// `extra` must consist of whole header lines, each ended by CRLF, because it is inserted as it is.
QByteArray answer(int status, std::string_view reason, const QByteArray& type, const QByteArray& body, bool withBody,
                  bool keepAlive, const QByteArray& extra = {}) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + QByteArray(reason.data(), qsizetype(reason.size())) +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" +
                     securityHeaders() + extra + (keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") +
                     "\r\n";
    if (withBody) out += body;
    return out;
}

}  // namespace

QByteArray refusal(int status, std::string_view reason, std::string_view text) {
    return answer(status, reason, "text/plain; charset=utf-8",
                  QByteArray(text.data(), qsizetype(text.size())) + '\n', true, false);
}

QByteArray forRequest(const HttpRequestHead& head, bool& keepAlive) {
    // Set first, so that the early returns below all end the connection.
    keepAlive = false;
    if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")
        return refusal(505, "HTTP Version Not Supported", "Only HTTP/1.1 is spoken here.");
    // No request to the page has a body; one announced would be read as the next request.
    if (head.count("content-length") > 0 || head.count("transfer-encoding") > 0)
        return refusal(400, "Bad Request", "Requests with a body are not accepted here.");
    const bool isHead = head.method == "HEAD";
    if (head.method != "GET" && !isHead)
        return answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "Only GET is served here.\n", true, false,
                      "Allow: GET, HEAD\r\n");
    // The query is already cut off: "/app.js?v=2" looks up "app.js".
    std::string path = head.path();
    if (path == "/") path = "/index.html";
    const std::string_view name = std::string_view(path).substr(1);
    bool found = false;
    // One arm is a reference and the other a temporary, so the result is a temporary QByteArray
    // that this reference keeps alive to the end of the function. A refused name never reaches
    // page(), and `found` stays false.
    const QByteArray& body = isPlainName(name) ? page(QString::fromUtf8(name.data(), qsizetype(name.size())), found)
                                               : QByteArray();
    // HTTP/1.0 connections are closed after one answer; a 404 alone does not end an HTTP/1.1
    // connection.
    keepAlive = head.version == "HTTP/1.1" && !head.fieldHasToken("connection", "close");
    if (!found)
        return answer(404, "Not Found", "text/plain; charset=utf-8", "Not found.\n", !isHead, keepAlive);
    return answer(200, "OK", contentType(QString::fromUtf8(name.data(), qsizetype(name.size()))), body, !isHead,
                  keepAlive);
}

}  // namespace quaverly::PageResponse
