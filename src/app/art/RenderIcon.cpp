// Build step: renders the mark's SVG into the PNG sizes a desktop and the window need.
//   quaverly-render-icon SOURCE.svg OUTPUT_DIR
// writes OUTPUT_DIR/AppIcon.png (256), OUTPUT_DIR/BrandMark.png (128) and OUTPUT_DIR/hicolor/NxN/apps/quaverly.png.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

static bool render(QSvgRenderer& svg, int size, const QString& path) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; without this fill, garbage would show wherever the
    // SVG paints nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    painter.end();
    // save() makes no directories, so the hicolor/48x48/apps kind of path must exist first.
    QDir().mkpath(QFileInfo(path).path());
    return image.save(path);
}

int main(int argc, char** argv) {
    // Set before QGuiApplication is constructed, because that is when it picks its platform
    // plugin; offscreen lets the build run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: quaverly-render-icon SOURCE.svg OUTPUT_DIR\n");
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "quaverly-render-icon: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    bool ok = render(svg, 256, out + "/AppIcon.png") && render(svg, 128, out + "/BrandMark.png");
    // After a failed render the && skips the remaining sizes, and the exit status is 1.
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        ok = ok && render(svg, size, QStringLiteral("%1/hicolor/%2x%2/apps/quaverly.png").arg(out).arg(size));
    return ok ? 0 : 1;
}
