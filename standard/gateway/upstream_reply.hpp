#pragma once

// What an upstream call (PostgREST, or the canned mock answers) gave back.

#include <string>

namespace tavrin::gateway {

struct UpstreamReply {
    std::string body;     // raw bytes, read whole
    long status = 0;      // HTTP status
    bool canned = false;  // a canned answer (see mock.hpp), not PostgREST's
};

}  // namespace tavrin::gateway
