#include "data/logo/BinaryData.h"

#include <cstring>

// Defined in BinaryData_logo.S, which embeds the generated PNG.
extern "C" {
extern const char qvn_logo_png[];
extern const int qvn_logo_png_size;
}

namespace BinaryData {

const char* const Quorvane_1250_x_436_White_Text_png = qvn_logo_png;
// A reference, so the count the assembler computed is used as it is, with
// no start-up code to copy it.
const int& Quorvane_1250_x_436_White_Text_pngSize = qvn_logo_png_size;

const char* const namedResourceList[namedResourceListSize] = {
    "Quorvane_1250_x_436_White_Text_png",
};
const char* const originalFilenames[namedResourceListSize] = {
    "Quorvane_1250_x_436_White_Text.png",
};

const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes) {
    // Whole names are compared, so a different name can never return the
    // logo, whatever a hash of it would give.
    if (resourceNameUTF8 != nullptr && std::strcmp(resourceNameUTF8, namedResourceList[0]) == 0) {
        dataSizeInBytes = Quorvane_1250_x_436_White_Text_pngSize;
        return Quorvane_1250_x_436_White_Text_png;
    }
    dataSizeInBytes = 0;
    return nullptr;
}

const char* getNamedResourceOriginalFilename(const char* resourceNameUTF8) {
    if (resourceNameUTF8 == nullptr) return nullptr;
    for (int i = 0; i < namedResourceListSize; ++i)
        if (std::strcmp(namedResourceList[i], resourceNameUTF8) == 0) return originalFilenames[i];
    return nullptr;
}

}  // namespace BinaryData
