/*
 * Makes the pictures and video frames that stand in for camera input in the scanner tests. One
 * helper draws a text as a QR code on a grey image; the other takes an image, converts it to
 * 32-bit pixels and writes it into a mapped frame in the layout of the requested format. The two
 * chain, so a test can go from text to frame in one expression. Failures are thrown as
 * std::runtime_error.
 */
#pragma once

#include <QImage>
#include <QPainter>
#include <QString>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <qrencode.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestro::ui::device::testing {

// A QR code of `text` as a camera might see it: black modules with the quiet zone on white, drawn
// in the middle of a grey frame of `frameSize`.
inline QImage qrImage(const QString& text, QSize frameSize = QSize(640, 480), int moduleSize = 6) {
    const QByteArray utf8 = text.toUtf8();
    // The library allocates the code in C, so the pointer carries QRcode_free as its deleter.
    // Version 0 lets qrencode pick the smallest symbol that holds the bytes.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) throw std::runtime_error("qrencode could not encode the text");
    const int quiet = 4;
    // The smallest symbol is 21 modules wide, so with 6 pixels a module this gives (21 + 8) * 6 =
    // 174 pixels. A side larger than the frame makes the origin negative and cuts the code off.
    const int side = (code->width + 2 * quiet) * moduleSize;
    QImage image(frameSize, QImage::Format_ARGB32);
    image.fill(QColor(120, 120, 120));
    QPainter painter(&image);
    const QPoint origin((frameSize.width() - side) / 2, (frameSize.height() - side) / 2);
    painter.fillRect(QRect(origin, QSize(side, side)), Qt::white);
    // Modules are stored row by row, and bit 0 of each byte means black; the other bits must be
    // masked off.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                painter.fillRect(origin.x() + (x + quiet) * moduleSize, origin.y() + (y + quiet) * moduleSize, moduleSize,
                                 moduleSize, Qt::black);
    return image;
}

// The image as a video frame in `format`, filled the way a camera fills it: luma from the image's
// brightness, neutral chroma.
inline QVideoFrame videoFrame(const QImage& source, QVideoFrameFormat::PixelFormat format) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width(), height = image.height();
    QVideoFrame frame(QVideoFrameFormat(image.size(), format));
    if (!frame.map(QVideoFrame::WriteOnly)) throw std::runtime_error("cannot map a new video frame");
    auto grey = [&](int x, int y) { return uchar(qGray(image.pixel(x, y))); };
    // The arguments are byte offsets within a pixel: 2, 1, 0, 3 puts blue first and alpha last.
    auto rgb32 = [&](int r, int g, int b, int a) {
        for (int y = 0; y < height; ++y) {
            uchar* out = frame.bits(0) + y * frame.bytesPerLine(0);
            for (int x = 0; x < width; ++x, out += 4) {
                const QRgb p = image.pixel(x, y);
                out[r] = uchar(qRed(p));
                out[g] = uchar(qGreen(p));
                out[b] = uchar(qBlue(p));
                out[a] = 255;
            }
        }
    };
    auto lumaPlane = [&] {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) frame.bits(0)[y * frame.bytesPerLine(0) + x] = grey(x, y);
    };
    // 128 is the zero point of unsigned chroma, and being equal for U and V it makes their order
    // irrelevant.
    auto neutralPlanes = [&](int from) {
        for (int plane = from; plane < frame.planeCount(); ++plane)
            std::memset(frame.bits(plane), 128, size_t(frame.mappedBytes(plane)));
    };
    switch (format) {
    case QVideoFrameFormat::Format_BGRA8888: rgb32(2, 1, 0, 3); break;
    case QVideoFrameFormat::Format_XRGB8888: rgb32(1, 2, 3, 0); break;
    case QVideoFrameFormat::Format_RGBA8888: rgb32(0, 1, 2, 3); break;
    case QVideoFrameFormat::Format_ABGR8888: rgb32(3, 2, 1, 0); break;
    case QVideoFrameFormat::Format_Y8:
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12:
        lumaPlane();
        neutralPlanes(1);
        break;
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
        // For x = 3, YUYV has luma in byte 6 and chroma in byte 7; UYVY swaps them.
        const int lumaAt = format == QVideoFrameFormat::Format_YUYV ? 0 : 1;
        for (int y = 0; y < height; ++y) {
            uchar* out = frame.bits(0) + y * frame.bytesPerLine(0);
            for (int x = 0; x < width; ++x) {
                out[2 * x + lumaAt] = grey(x, y);
                out[2 * x + 1 - lumaAt] = 128;
            }
        }
        break;
    }
    case QVideoFrameFormat::Format_P016:
        for (int y = 0; y < height; ++y) {
            uchar* out = frame.bits(0) + y * frame.bytesPerLine(0);
            for (int x = 0; x < width; ++x) {
                // Samples are 16-bit little-endian, so grey 120 becomes 0x7800.
                out[2 * x] = 0;
                out[2 * x + 1] = grey(x, y);
            }
        }
        neutralPlanes(1);
        break;
    default:
        frame.unmap();
        throw std::runtime_error("no test filling for this pixel format");
    }
    frame.unmap();
    return frame;
}

}  // namespace kestro::ui::device::testing
