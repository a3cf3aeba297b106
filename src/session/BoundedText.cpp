/*
 * Cuts untrusted-length text down to whole grapheme clusters within a character limit and a byte
 * limit. The std::string form converts to QString, runs the same loop and converts back, so both
 * forms keep the same characters.
 */
#include "session/BoundedText.h"

#include <QTextBoundaryFinder>

namespace quaverly {

namespace {

bool containsControl(QStringView cluster) {
    for (QChar c : cluster) {
        // Control scalars are all in the BMP, so surrogate halves never match.
        const char16_t u = c.unicode();
        if (u < 32 || u == 127) return true;
    }
    return false;
}

std::size_t utf8Size(QStringView text) {
    std::size_t bytes = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : c.isSurrogate() ? 2 : 3;  // a surrogate pair is 4
    }
    return bytes;
}

}  // namespace

QString boundedText(const QString& text, std::size_t limit) {
    QString result;
    if (limit == 0 || text.isEmpty()) return result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::size_t kept = 0, bytes = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1 && kept < limit; end = finder.toNextBoundary()) {
        const QStringView cluster = QStringView(text).mid(start, end - start);
        // Moved on before the checks, so that a dropped cluster does not become part of the next
        // one.
        start = end;
        if (cluster.isEmpty() || containsControl(cluster)) continue;
        bytes += utf8Size(cluster);
        // Stops here instead of trying shorter clusters further on, so size never punches a gap
        // into the text.
        if (bytes > boundedTextBytes) break;
        result.append(cluster);
        ++kept;
    }
    return result;
}

std::string boundedText(std::string_view text, std::size_t limit) {
    const QString bounded = boundedText(QString::fromUtf8(text.data(), qsizetype(text.size())), limit);
    return bounded.toStdString();
}

}  // namespace quaverly
