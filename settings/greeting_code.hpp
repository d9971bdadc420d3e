#pragma once
// The stored form of the greeting (key greetingtext2): its bytes in Base64 with the standard
// alphabet and without "=" padding; the last digit carries the remaining bits at its top.

#include <string>
#include <string_view>

namespace korvel::settings {

std::string encode_greeting(std::string_view greeting);
// Decoding stops at the first character outside the alphabet; bits short of a byte are dropped.
std::string decode_greeting(std::string_view stored);

}  // namespace korvel::settings
