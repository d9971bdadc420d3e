#pragma once
// Whole-buffer deflate and inflate for the MODE Z tests (zlib format, as MODE Z sends it).

#include <string>
#include <zlib.h>

namespace korvel::ftp::engine::testing {

inline std::string deflate_all(const std::string& in)
{
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
              static_cast<uLong>(in.size()), 6);
    out.resize(n);
    return out;
}

// "<bad stream>" when `in` is not one whole stream of at most `expected` (+16) bytes.
inline std::string inflate_all(const std::string& in, std::size_t expected)
{
    std::string out(expected + 16, '\0');
    uLongf n = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                   static_cast<uLong>(in.size())) != Z_OK)
        return "<bad stream>";
    out.resize(n);
    return out;
}

}  // namespace korvel::ftp::engine::testing
