// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks): the one codec for
// signature texts and the tokens files of the speech models.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrosan::base64 {

// Padded text, no line breaks.
std::string encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, only the alphabet is allowed, "=" only as
// one or two final padding characters, and the bits the padding leaves over must be zero (so every
// byte sequence has exactly one accepted text). Empty when the text is not such Base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace veltrosan::base64
