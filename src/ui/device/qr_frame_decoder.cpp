#include "ui/device/qr_frame_decoder.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QVideoFrameFormat>

#include <cstring>

namespace kestro::ui::device {

namespace {

// Copies every `step`-th byte of each row, starting at `offset`, into a grey image.
QImage copyLuma(const uchar* bits, int stride, int width, int height, int offset, int step) {
    QImage grey(width, height, QImage::Format_Grayscale8);
    if (grey.isNull()) return grey;
    for (int y = 0; y < height; ++y) {
        const uchar* in = bits + qsizetype(y) * stride + offset;
        uchar* out = grey.scanLine(y);
        if (step == 1) {
            std::memcpy(out, in, size_t(width));
        } else {
            for (int x = 0; x < width; ++x) out[x] = in[qsizetype(x) * step];
        }
    }
    return grey;
}

// Brightness of 32-bit RGB pixels whose colour bytes sit at the given offsets.
QImage copyLumaFromRgb32(const uchar* bits, int stride, int width, int height, int r, int g, int b) {
    QImage grey(width, height, QImage::Format_Grayscale8);
    if (grey.isNull()) return grey;
    for (int y = 0; y < height; ++y) {
        const uchar* in = bits + qsizetype(y) * stride;
        uchar* out = grey.scanLine(y);
        for (int x = 0; x < width; ++x, in += 4) out[x] = uchar((in[r] * 77 + in[g] * 150 + in[b] * 29) >> 8);
    }
    return grey;
}

}  // namespace

QImage luminanceOf(const QVideoFrame& source) {
    if (!source.isValid()) return {};
    QVideoFrame frame(source);
    if (!frame.map(QVideoFrame::ReadOnly)) return {};
    const int width = frame.width();
    const int height = frame.height();
    const uchar* bits = frame.bits(0);
    const int stride = frame.bytesPerLine(0);
    QImage grey;
    switch (frame.pixelFormat()) {
    // The first plane is the luma plane, one byte per pixel.
    case QVideoFrameFormat::Format_Y8:
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
        if (bits && stride >= width) grey = copyLuma(bits, stride, width, height, 0, 1);
        break;
    // Luma in two bytes per pixel, little-endian: the high byte is enough to find a code.
    case QVideoFrameFormat::Format_Y16:
    case QVideoFrameFormat::Format_P010:
    case QVideoFrameFormat::Format_P016:
        if (bits && stride >= 2 * width) grey = copyLuma(bits, stride, width, height, 1, 2);
        break;
    // Packed 4:2:2: Y U Y V and U Y V Y.
    case QVideoFrameFormat::Format_YUYV:
        if (bits && stride >= 2 * width) grey = copyLuma(bits, stride, width, height, 0, 2);
        break;
    case QVideoFrameFormat::Format_UYVY:
        if (bits && stride >= 2 * width) grey = copyLuma(bits, stride, width, height, 1, 2);
        break;
    // 32-bit RGB, named by byte order.
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
    case QVideoFrameFormat::Format_XRGB8888:
        if (bits && stride >= 4 * width) grey = copyLumaFromRgb32(bits, stride, width, height, 1, 2, 3);
        break;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888:
        if (bits && stride >= 4 * width) grey = copyLumaFromRgb32(bits, stride, width, height, 2, 1, 0);
        break;
    case QVideoFrameFormat::Format_ABGR8888:
    case QVideoFrameFormat::Format_XBGR8888:
        if (bits && stride >= 4 * width) grey = copyLumaFromRgb32(bits, stride, width, height, 3, 2, 1);
        break;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888:
        if (bits && stride >= 4 * width) grey = copyLumaFromRgb32(bits, stride, width, height, 0, 1, 2);
        break;
    default:
        break;
    }
    frame.unmap();
    if (grey.isNull()) return source.toImage().convertToFormat(QImage::Format_Grayscale8);
    // A front camera's image is mirrored, and some drivers deliver rows bottom first; a QR code
    // seen in a mirror cannot be read, so the copy is turned the right way round.
    const bool leftRight = frame.mirrored() || frame.surfaceFormat().isMirrored();
    const bool topBottom = frame.surfaceFormat().scanLineDirection() == QVideoFrameFormat::BottomToTop;
    if (leftRight || topBottom) grey = grey.mirrored(leftRight, topBottom);
    return grey;
}

std::vector<QRDetection> decodeQRCodes(const QImage& image) {
    if (image.isNull()) return {};
    const QImage grey =
        image.format() == QImage::Format_Grayscale8 ? image : image.convertToFormat(QImage::Format_Grayscale8);
    ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                          int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    // Codes that were found but not read come back too, marked by an error.
    hints.setReturnErrors(true);
    std::vector<QRDetection> detections;
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        QRDetection detection;
        detection.readable = result.isValid();
        if (detection.readable) detection.text = QString::fromStdString(result.text());
        detections.push_back(std::move(detection));
    }
    return detections;
}

}  // namespace kestro::ui::device
