// Qt's image-format plugin for clipboard files: QImageReader, and through it
// KDE's viewers, previews and imports, read every picture entry of a .clp.
#ifndef CLPIMAGEPLUGIN_H
#define CLPIMAGEPLUGIN_H

#include <QImageIOHandler>
#include <QImageIOPlugin>

class ClpImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "clp.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};

#endif
