#include "web/HttpRequestHead.h"

#include <algorithm>

namespace quaverly {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 9110 tchar: the characters of methods and field names.
bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// Visible ASCII, space, tab and bytes above 0x7F (obs-text); every other control character is refused.
bool isFieldValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "GET /path?query HTTP/1.1": single spaces, a token method, a target in origin form only (a
// browser asking this server for a page never sends an absolute URI, "*" or an authority), and a
// version of the form HTTP/d.d, which the server then judges.
bool parseRequestLine(std::string_view line, HttpRequestHead& head) {
    const auto firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return false;
    const auto secondSpace = line.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos || line.find(' ', secondSpace + 1) != std::string_view::npos) return false;

    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = line.substr(secondSpace + 1);
    if (!isToken(method)) return false;
    if (target.empty() || target.front() != '/') return false;
    // "//host/path" would be read by some as an authority; a page never asks for it.
    if (target.size() > 1 && target[1] == '/') return false;
    if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '#'; }))
        return false;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9')
        return false;

    head.method = std::string(method);
    head.target = std::string(target);
    head.version = std::string(version);
    return true;
}

bool parseFieldLine(std::string_view line, HttpRequestHead& head) {
    // A line that starts with white space continues the previous one (obsolete folding): refused.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    // Also refuses white space before the colon, and an empty name.
    if (!isToken(name)) return false;
    const std::string_view value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), isFieldValueChar)) return false;

    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    head.fields.emplace_back(std::move(lowered), std::string(trimmed(value)));
    return true;
}

}  // namespace

std::optional<std::string> HttpRequestHead::field(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [fieldName, value] : fields) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        if (found) return std::nullopt;
        found = &value;
    }
    if (!found) return std::nullopt;
    return *found;
}

std::size_t HttpRequestHead::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return equalsIgnoringCase(f.first, name); }));
}

std::string HttpRequestHead::path() const { return target.substr(0, target.find('?')); }

bool HttpRequestHead::fieldHasToken(std::string_view name, std::string_view token) const {
    // A list field may also be split over several lines of the same name; all of them count.
    for (const auto& [fieldName, value] : fields) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            if (equalsIgnoringCase(trimmed(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

HttpRequestHead::Parsed HttpRequestHead::parse(std::string_view bytes) {
    // Only complete lines are judged, so that feeding the same bytes in pieces never gives a
    // different answer than feeding them at once; no more than `maximumSize` bytes are ever looked at.
    const std::string_view window = bytes.substr(0, std::min(bytes.size(), maximumSize));
    HttpRequestHead head;
    std::size_t lineStart = 0;
    bool haveRequestLine = false;
    while (true) {
        const auto lineFeed = window.find('\n', lineStart);
        if (lineFeed == std::string_view::npos) {
            // No room left for the rest of the head within the limit.
            if (bytes.size() >= maximumSize) return {Status::tooLarge, std::nullopt, 0};
            return {Status::incomplete, std::nullopt, 0};
        }
        if (lineFeed == lineStart || window[lineFeed - 1] != '\r') return {Status::malformed, std::nullopt, 0};
        const std::string_view line = window.substr(lineStart, lineFeed - 1 - lineStart);
        lineStart = lineFeed + 1;
        // A carriage return inside a line, or any other control character outside field values.
        if (line.find('\r') != std::string_view::npos) return {Status::malformed, std::nullopt, 0};

        if (!haveRequestLine) {
            // Empty lines before the request line are refused too: a browser never sends them.
            if (!parseRequestLine(line, head)) return {Status::malformed, std::nullopt, 0};
            haveRequestLine = true;
            continue;
        }
        if (line.empty()) return {Status::complete, std::move(head), lineStart};
        if (head.fields.size() == maximumFields) return {Status::tooLarge, std::nullopt, 0};
        if (!parseFieldLine(line, head)) return {Status::malformed, std::nullopt, 0};
    }
}

}  // namespace quaverly
