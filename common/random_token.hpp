#pragma once

// Unguessable tokens from the kernel's random source.

#include <cstddef>
#include <string>

namespace tavrin {

// `bytes` random bytes from getrandom(2), as 2 × `bytes` lower-case hex digits.
std::string randomHex(std::size_t bytes);

}  // namespace tavrin
