#pragma once

#include <QImage>
#include <QString>
#include <QVideoFrame>

#include <vector>

namespace kestro::ui::device {

// One code found in a camera frame. A code that was located but could not be read (damaged, cut
// off, out of focus) is still reported, unreadable, so the scanner can skip a batch whose first
// code it cannot read.
struct QRDetection {
    bool readable = false;
    QString text;  // the code's content, UTF-8 decoded; empty when unreadable
};

// The brightness plane of a camera frame as an 8-bit grey image. The luma of the planar and
// packed YUV formats that cameras hand over is copied as it is, 32-bit RGB is weighed into
// brightness, and any other format goes through Qt's conversion. A null image when the frame
// cannot be read.
QImage luminanceOf(const QVideoFrame& frame);

// Every QR code in an image, in the order the decoder finds them. Any image format is accepted;
// a grey 8-bit image is read without conversion. Safe to call from any thread.
std::vector<QRDetection> decodeQRCodes(const QImage& image);

}  // namespace kestro::ui::device
