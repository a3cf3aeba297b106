/*
 * Reads and writes join links. JoinLink::parse checks the URL's fixed parts, collects the query
 * fields, then validates host, port and code in that order, so the first bad one decides the
 * error. JoinLink::make goes the other way and runs its host through the same hostFrom check that
 * parse uses. joinLinkErrorText turns a refusal into a sentence for the user.
 */
#include "session/JoinLink.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

namespace quaverly {

namespace {

constexpr qsizetype maximumHostLength = 253;

// A literal address (IPv6 with or without brackets) or a DNS name: no spaces, controls or URL
// delimiters.
std::optional<QString> hostFrom(const QString& value) {
    QString host = value;
    // Brackets come off first because the address test below expects a bare IPv6 address; "[::1]"
    // is returned as "::1".
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    if (host.isEmpty() || host.size() > maximumHostLength) return std::nullopt;
    // Addresses must be recognised before the character check, which would refuse the colons of
    // IPv6.
    if (!QHostAddress(host).isNull()) return host;
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control || QStringView(u"/?#@:[]%\\").contains(c))
            return std::nullopt;
    }
    if (host.startsWith(u'.') || host.startsWith(u'-') || host.contains(QStringLiteral(".."))) return std::nullopt;
    return host;
}

std::optional<std::uint16_t> portFrom(const QString& value) {
    // Five characters at most keep the sum at 99999 or below, so it cannot overflow before the
    // range check. Leading zeros are accepted within that length: "00080" is 80.
    if (value.isEmpty() || value.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const QChar c : value) {
        if (c < u'0' || c > u'9') return std::nullopt;
        port = port * 10 + unsigned(c.unicode() - u'0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return std::uint16_t(port);
}

}  // namespace

Expected<JoinLink, JoinLinkError> JoinLink::parse(std::string_view text) {
    const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed(), QUrl::StrictMode);
    // A port of -1 is how QUrl says that none was given. The singer's target port belongs in the
    // query, not in the URL's authority.
    if (!url.isValid() || url.scheme().compare(QStringLiteral("quaverly"), Qt::CaseInsensitive) != 0 ||
        url.host().compare(QStringLiteral("join"), Qt::CaseInsensitive) != 0 || !url.userInfo().isEmpty() ||
        url.port() != -1 || url.hasFragment() || !(url.path().isEmpty() || url.path() == QStringLiteral("/")) ||
        !url.hasQuery())
        return Unexpected{JoinLinkError::notAJoinLink};

    std::optional<QString> host, port, code;
    // Values are decoded before validation, so an encoded delimiter is judged as the character it
    // stands for: "a%2Fb" becomes "a/b" and is refused as a host.
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        std::optional<QString>* field = key == QStringLiteral("host")   ? &host
                                        : key == QStringLiteral("port") ? &port
                                        : key == QStringLiteral("code") ? &code
                                                                        : nullptr;
        if (!field) continue;
        // Tests whether the field was seen, not whether it has text, so "port=&port=5000" counts
        // as repeated. Unknown keys were skipped above and may repeat.
        if (*field) return Unexpected{JoinLinkError::repeatedField};
        *field = value;
    }

    const auto hostValue = host ? hostFrom(*host) : std::nullopt;
    if (!hostValue) return Unexpected{JoinLinkError::invalidHost};
    const auto portValue = port ? portFrom(*port) : std::nullopt;
    if (!portValue) return Unexpected{JoinLinkError::invalidPort};
    // A code of nothing but whitespace counts as missing; otherwise the surrounding whitespace is
    // dropped when the link is filled in.
    if (!code || code->trimmed().isEmpty()) return Unexpected{JoinLinkError::missingCode};

    JoinLink link;
    link.endpoint = SessionClientEndpoint::hostAndPort(hostValue->toStdString(), *portValue);
    link.code = code->trimmed().toStdString();
    return link;
}

std::string_view joinLinkErrorText(JoinLinkError error) {
    switch (error) {
    case JoinLinkError::notAJoinLink:
        return "This is not a Quaverly join link (quaverly://join?host=\u2026&port=\u2026&code=\u2026).";
    case JoinLinkError::invalidHost: return "The join link does not name a valid host.";
    case JoinLinkError::invalidPort: return "The join link's port is not a number from 1 to 65535.";
    case JoinLinkError::missingCode: return "The join link carries no pairing code.";
    case JoinLinkError::repeatedField: return "The join link gives the host, port or code more than once.";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new error lacks its text.
    return "The join link cannot be read.";
}

std::string JoinLink::make(const std::string& hostName, std::uint16_t port, const std::string& code) {
    QString host = QString::fromStdString(hostName);
    // "studio" becomes "studio.local". An IPv6 address such as "::1" has no dot either, so the
    // address test is what keeps the suffix off it.
    if (!host.contains(u'.') && QHostAddress(host).isNull()) host += QStringLiteral(".local");
    // Only a link that reads back: a host the reader takes, after the suffix.
    if (!hostFrom(host)) return {};
    QUrl url;
    url.setScheme(QStringLiteral("quaverly"));
    url.setHost(QStringLiteral("join"));
    // The query takes "%" followed by two hex digits as an encoded character: a literal one goes
    // in as "%25", or "a%41" would read back as "aA".
    auto literal = [](QString value) { return value.replace(u'%', QStringLiteral("%25")); };
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("host"), literal(host));
    query.addQueryItem(QStringLiteral("port"), QString::number(port));
    query.addQueryItem(QStringLiteral("code"), literal(QString::fromStdString(code)));
    url.setQuery(query);
    // Full encoding yields plain ASCII text, with other characters percent-encoded from their
    // UTF-8 bytes.
    return url.isValid() ? url.toString(QUrl::FullyEncoded).toStdString() : std::string();
}

}  // namespace quaverly
