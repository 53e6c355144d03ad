/*
 * Fills sixteen bytes from the system random source, four per draw, then sets the version and
 * variant bits and prints them as 36 lowercase hex characters with dashes.
 */
#include "core/uuid.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace veltrosan {

std::string uuid4() {
    static std::random_device source;
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        unsigned int r = source();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    // Top nibble 4 marks version 4; byte 8's top bits become binary 10, the variant.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace veltrosan
