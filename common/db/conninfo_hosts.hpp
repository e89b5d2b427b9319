#pragma once

// The hosts of a PostgreSQL connection string that names several
// (host=a,b port=1,2, or postgresql://a:1,b:2/db), and the same string from
// a later host on. libpq tries the hosts in order, but in its non-blocking
// mode it leaves the connect_timeout to the caller, who can only give up the
// whole attempt: a first host that never answers (a machine gone from the
// network) would then keep every connection from reaching the next one. So
// when a host's time is up, the attempt starts again with the hosts after it.

#include <libpq-fe.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::db {

class ConninfoHosts {
public:
    // The hosts of `conninfo`; nullopt when it names fewer than two or
    // cannot be read.
    static std::optional<ConninfoHosts> of(const std::string& conninfo);

    std::size_t count() const { return hosts_.size(); }
    // Leaves out the hosts up to and including the first one at or after the
    // current start that is `host` with `port` (as PQhost and PQport name the
    // host being tried). Returns false when no host would be left.
    bool skipPast(std::string_view host, std::string_view port);
    // Starts connecting to the hosts from the current start on.
    PGconn* start() const;

private:
    std::vector<std::pair<std::string, std::string>> options_;  // every other keyword and value
    std::vector<std::string> hosts_;                            // per host: the host, or empty
    std::vector<std::string> hostaddrs_;                        // per host: the address, or empty
    std::vector<std::string> ports_;                            // per host: the port, or empty
    std::size_t from_ = 0;
};

}  // namespace tavrin::db
