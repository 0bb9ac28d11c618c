#pragma once
// Scales a PNG image to a square icon by averaging boxes of source pixels.

#include <QByteArray>

namespace tavro::ui {

// Decodes `png`, scales it to `size` x `size` pixels by averaging each target pixel's box of
// source pixels (premultiplied alpha) and encodes the result as PNG. Returns `png` unchanged when
// it cannot be decoded as PNG or the result cannot be encoded.
QByteArray PNGIcon(const QByteArray& png, int size);

}  // namespace tavro::ui
