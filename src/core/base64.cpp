/*
 * Converts bytes to and from standard padded Base64. Both directions rest on kAlphabet: encode
 * indexes it with six-bit groups, while decode looks characters up in kValues, its inverse built
 * from the same alphabet at compile time, so the two tables cannot disagree.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace veltrosan::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of every byte, -1 for bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    // Every byte starts at -1, so anything outside the alphabet, '=' included, is refused by
    // decode.
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // The index goes through unsigned char because char may be signed; 'A' gets 0 and '/' gets
        // 63.
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A short tail is filled with zero bits and padded; for "Ma" n is 0x4D6100, whose groups
        // 19, 22 and 4 give "TWE=". One byte left gives two characters and "==" instead.
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        buffer = buffer << 6 | static_cast<std::uint32_t>(v);
        // Every fourth character completes three bytes; the characters before the padding stay in
        // buffer for the checks below.
        if (i % 4 == 3) {
            out += static_cast<char>(buffer >> 16);
            out += static_cast<char>((buffer >> 8) & 0xFF);
            out += static_cast<char>(buffer & 0xFF);
            buffer = 0;
        }
    }
    if (padding == 1) {  // three characters carry two bytes and two spare bits
        // For "TWE=" buffer is 0x13584: bytes 0x4D and 0x61 ("Ma"), spare bits 00. "TWF=" would
        // leave 01 and is refused.
        if ((buffer & 0x3) != 0) return std::nullopt;
        out += static_cast<char>(buffer >> 10);
        out += static_cast<char>((buffer >> 2) & 0xFF);
    } else if (padding == 2) {  // two characters carry one byte and four spare bits
        if ((buffer & 0xF) != 0) return std::nullopt;
        out += static_cast<char>(buffer >> 4);
    }
    return out;
}

}  // namespace veltrosan::base64
