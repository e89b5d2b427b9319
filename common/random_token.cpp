#include "common/random_token.hpp"

#include <sys/random.h>

#include <vector>

#include "common/text/ascii.hpp"

namespace tavrin {

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string out;
    out.reserve(2 * bytes);
    for (const unsigned char b : raw) {
        out += text::kLowerHexDigits[b >> 4];
        out += text::kLowerHexDigits[b & 0x0f];
    }
    return out;
}

}  // namespace tavrin
