#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace veltrosan::base64 {
namespace {

TEST(Base64, StandardVectorsBothWays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},  // the two symbols only the standard alphabet has
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), bytes) << text;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        EXPECT_EQ(decode(encode(all.substr(0, len))), all.substr(0, len)) << len;
    }
}

TEST(Base64, RefusesEverythingButCanonicalPaddedText) {
    for (const char* bad : {
             "Zg",                          // padding left out
             "Zg=",                         // length not a multiple of four
             "Zm9vY",                       // a lone leftover character
             "Zh==",                        // spare bits that are not zero
             "Zm9=",                        //   (the same with one padding character)
             "====", "Z===", "Zg==Zg==",    // padding where data belongs
             "Zm9v\r\nYg", " Zm9", "Zm 9",  // white space and line breaks
             "Zm-v", "Zm_v",                // the URL-safe alphabet
             "Zm\xC3\xA7",                  // non-ASCII
         }) {
        EXPECT_EQ(decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace veltrosan::base64
