#pragma once
// The EXIF orientation of a JPEG file: how the stored picture must be turned
// or mirrored to be shown the right way up. Phone cameras store pictures as
// the sensor saw them and record the turn in tag 274 of the first image
// directory of an "Exif" APP1 segment. The bytes are outside input: anything
// malformed (a truncated segment, offsets out of range, an unknown value)
// counts as "no orientation", never as an error.
#include <string_view>

namespace mosaic {

// The eight orientation values, named by what must be done to the stored
// picture to show it.
enum class Orientation : int {
  kNormal = 1,
  kMirrorHorizontal = 2,
  kRotate180 = 3,
  kMirrorVertical = 4,
  kTranspose = 5,   // mirrored along the top-left to bottom-right diagonal
  kRotate90 = 6,    // turned 90 degrees clockwise
  kTransverse = 7,  // mirrored along the top-right to bottom-left diagonal
  kRotate270 = 8,   // turned 90 degrees counter-clockwise
};

// The orientation recorded in the JPEG file `jpeg` (from its SOI marker on),
// or kNormal when there is none or it cannot be read.
Orientation ExifOrientation(std::string_view jpeg);

// The orientation in one EXIF block: the payload of an APP1 segment, starting
// with "Exif\0\0" and its TIFF header. kNormal when it cannot be read.
Orientation ExifBlockOrientation(std::string_view block);

}  // namespace mosaic
