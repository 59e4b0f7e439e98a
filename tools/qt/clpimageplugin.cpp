// The device's bytes go to the kernel's host layer through clpplugin.h; the
// handler reads nothing of the file itself. Each picture entry (bitmap or
// text) is one image of the file, in directory order.
#include "clpimageplugin.h"

#include <QImage>
#include <QIODevice>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "clpplugin.h"

namespace {

// Ties the remembered file to the handler's lifetime, because its name is used again by each later
// load or size query. A HeldFile whose `file` is null records that gathering failed.
struct HeldFile {
    ClpPluginFile* file = nullptr;
    ~HeldFile() { clpPluginForget(file); }
};

// Reads the device lazily: whatever first needs the file's contents goes through gather(), and
// later calls reuse its result. current_ is a position in entries_, not a directory index: with
// entries_ {1, 3, 4}, image 1 is directory entry 3.
class ClpHandler final : public QImageIOHandler {
public:
    bool canRead() const override {
        if (!device() || !canReadFrom(device())) return false;
        setFormat("clp");
        return true;
    }

    static bool canReadFrom(QIODevice* d) {
        // Peeking leaves the device's position alone, so gather() still gets these bytes. Four
        // bytes cover the 16-bit magic and the 16-bit format count.
        const QByteArray head = d->peek(4);
        return clpPluginLooksLikeClipboard(reinterpret_cast<const uint8_t*>(head.constData()),
                                           static_cast<size_t>(head.size()));
    }

    bool read(QImage* image) override {
        if (!gather()) return false;
        // With no entry listed, -1 asks for the first picture, so that a failing load supplies the
        // reason to log.
        const int32_t entry = entries_.empty() ? -1 : entries_[static_cast<size_t>(current_)];
        ClpPluginPicture picture{};
        char why[512] = "";
        if (!clpPluginLoad(clpPluginFileName(held_->file), entry, &picture, why, sizeof why)) {
            qWarning("clp: %s", why);
            return false;
        }
        QImage out(picture.width, picture.height, picture.hasAlpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
        if (out.isNull()) {
            clpPluginFree(&picture);
            qWarning("clp: out of memory for %d x %d pixels", picture.width, picture.height);
            return false;
        }
        // Copied row by row, since QImage decides its own line length.
        for (int y = 0; y < picture.height; ++y)
            std::memcpy(out.scanLine(y), picture.rgba + static_cast<size_t>(y) * static_cast<size_t>(picture.stride),
                        static_cast<size_t>(picture.stride));
        // Dots per inch become dots per metre: 72 / 0.0254 rounds to 2835. A resolution of 0 means
        // none is stored, and QImage's default stays.
        if (picture.xDpi > 0 && picture.yDpi > 0) {
            out.setDotsPerMeterX(qRound(picture.xDpi / 0.0254));
            out.setDotsPerMeterY(qRound(picture.yDpi / 0.0254));
        }
        clpPluginFree(&picture);
        *image = out;
        return true;
    }

    int imageCount() const override {
        auto* self = const_cast<ClpHandler*>(this);
        // Reports at least one image once the file is held, even with entries_ empty, so a reader
        // still tries read().
        return self->gather() ? static_cast<int>(std::max<size_t>(1, entries_.size())) : 0;
    }
    int currentImageNumber() const override { return current_; }
    bool jumpToImage(int n) override {
        // imageCount() runs gather() first; a refused jump leaves current_ as it was.
        if (n < 0 || n >= imageCount()) return false;
        current_ = n;
        return true;
    }
    bool jumpToNextImage() override { return jumpToImage(current_ + 1); }

    bool supportsOption(ImageOption option) const override { return option == Size; }
    QVariant option(ImageOption option) const override {
        if (option != Size) return {};
        auto* self = const_cast<ClpHandler*>(this);
        if (!self->gather()) return {};
        const int32_t entry = entries_.empty() ? -1 : entries_[static_cast<size_t>(current_)];
        int32_t w = 0, h = 0;
        char why[512] = "";
        // The size comes from the probe, without decoding pixels.
        if (!clpPluginSize(clpPluginFileName(held_->file), entry, &w, &h, why, sizeof why)) return {};
        return QSize(w, h);
    }

private:
    // The whole device, once, held as a file the kernel opens; and the
    // directory indexes of the entries that give a picture.
    bool gather() {
        // held_ is set before any reading, so a failed attempt is remembered too and the device is
        // not read twice.
        if (held_) return held_->file != nullptr;
        held_ = std::make_unique<HeldFile>();
        if (!device()) return false;
        QByteArray bytes;
        while (!device()->atEnd()) {
            const QByteArray chunk = device()->read(1 << 20);
            // An empty chunk before the end would otherwise loop forever.
            if (chunk.isEmpty()) break;
            // The second test subtracts rather than adds, so it cannot itself overflow.
            if (static_cast<size_t>(bytes.size()) + static_cast<size_t>(chunk.size()) > CLP_PLUGIN_MAX_FILE ||
                bytes.size() > INT32_MAX - chunk.size()) {
                qWarning("clp: file too large for a clipboard file");
                return false;
            }
            bytes.append(chunk);
        }
        char why[512] = "";
        held_->file = clpPluginRemember(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                        static_cast<size_t>(bytes.size()), why, sizeof why);
        if (!held_->file) {
            qWarning("clp: %s", why);
            return false;
        }
        int32_t found[256];
        const int32_t n = clpPluginPictureEntries(clpPluginFileName(held_->file), found, 256, why, sizeof why);
        // On failure n is -1: the loop does nothing, entries_ stays empty and gather() still
        // succeeds. Images past the 256th are not offered.
        for (int32_t i = 0; i < std::min(n, 256); ++i) entries_.push_back(found[i]);
        return true;
    }

    std::unique_ptr<HeldFile> held_;
    std::vector<int32_t> entries_;
    int current_ = 0;
};

}  // namespace

QImageIOPlugin::Capabilities ClpImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    // A caller naming the format is believed without a look at the device; only an empty format
    // leads to checking the contents.
    if (format == "clp") return CanRead;
    if (!format.isEmpty() || !device || !device->isOpen()) return {};
    return device->isReadable() && ClpHandler::canReadFrom(device) ? CanRead : Capabilities{};
}

QImageIOHandler* ClpImagePlugin::create(QIODevice* device, const QByteArray& format) const {
    // The caller owns the returned handler; nothing is read from the device yet.
    auto* handler = new ClpHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("clp") : format);
    return handler;
}
