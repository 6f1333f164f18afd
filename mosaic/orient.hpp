#pragma once
// Turning and mirroring a picture the way its EXIF orientation says, so that
// it shows the right way up. The picture keeps its pixel count; with a
// quarter turn its width and height swap.
#include "mosaic/exif.hpp"
#include "mosaic/picture.hpp"

namespace mosaic {

// Turns a picture with bounds at the origin from how it was stored to how it
// is shown. kNormal leaves it untouched; mirrors and the half turn work in
// place; the four orientations that swap width and height build the new
// picture in a second buffer, block by block, so that reading the columns of
// a large picture stays within the cache, and a large picture in bands on up
// to four threads.
void TurnUpright(Picture& picture, Orientation orientation);

}  // namespace mosaic
