// The demo plug-in's embedded resources: the logo image, a PNG of 1250 by
// 436 pixels (RGBA, 16 bits per channel) drawn by tools/quorvane_logo at
// build time. Part of the plug-in only; the engine library does not carry it.
//
// Everything here is constant data and pure functions: any thread may call.
#ifndef QUORVANE_DATA_LOGO_BINARYDATA_H
#define QUORVANE_DATA_LOGO_BINARYDATA_H

namespace BinaryData {

// The logo's PNG bytes and their count.
extern const char* const Quorvane_1250_x_436_White_Text_png;
extern const int& Quorvane_1250_x_436_White_Text_pngSize;

// Resource names and, parallel to them, the files they were made from.
constexpr int namedResourceListSize = 1;
extern const char* const namedResourceList[namedResourceListSize];
extern const char* const originalFilenames[namedResourceListSize];

// The bytes of the resource with exactly this name, and their count in
// dataSizeInBytes; null and 0 for any other name, including null.
const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes);

// The file the named resource was made from; null for an unknown or null
// name. Names compare byte for byte.
const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8);

}  // namespace BinaryData

#endif  // QUORVANE_DATA_LOGO_BINARYDATA_H
