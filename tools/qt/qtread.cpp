// For the desktop tests: what QImageReader makes of each file, as a program
// built on Qt sees it. Writes OUT/N-I.png for image I of file N and prints
// one line per file: "N COUNT WIDTHxHEIGHT" or "N error: REASON".
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: clp_qt_read OUT FILE...\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int n = 2; n < argc; ++n) {
        QImageReader reader(QString::fromLocal8Bit(argv[n]));
        const int count = reader.imageCount();
        const QSize size = reader.size();
        QImage image;
        int i = 0;
        for (; i < std::max(count, 1); ++i) {
            if (!reader.jumpToImage(i) && i > 0) break;
            if (!reader.read(&image)) break;
            image.convertToFormat(QImage::Format_RGBA8888).save(QString("%1/%2-%3.png").arg(out).arg(n - 2).arg(i), "PNG");
        }
        if (i == 0)
            std::printf("%d error: %s\n", n - 2, reader.errorString().toLocal8Bit().constData());
        else
            std::printf("%d %d %dx%d %s\n", n - 2, i, size.width(), size.height(), reader.format().constData());
    }
    return 0;
}
