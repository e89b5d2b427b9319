/*
 * Splits a connection string that names several hosts into lists by host, and builds connection
 * parameters again from a chosen host on. The host, address and port lists are brought to one
 * length, so a single index, which skipPast moves forward, picks matching entries in each. start
 * only reads that index, so a host to be left out must be skipped before it is called.
 */
#include "common/db/conninfo_hosts.hpp"

#include <algorithm>

namespace tavrin::db {

namespace {

// Empty entries are kept, because position ties a port to its host: "1,,3" gives "1", "" and "3".
// An empty list gives no entries.
std::vector<std::string> splitCommas(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// `list` stretched to `n` entries: one entry stands for every host.
std::vector<std::string> perHost(std::vector<std::string> list, std::size_t n) {
    // With two hosts, port=5432 becomes 5432 for both; a keyword that was not given ends up as two
    // empty entries.
    if (list.size() == 1) list.resize(n, list.front());
    list.resize(n);
    return list;
}

std::string joinFrom(const std::vector<std::string>& list, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < list.size(); ++i) out += (i > from ? "," : "") + list[i];
    return out;
}

}  // namespace

std::optional<ConninfoHosts> ConninfoHosts::of(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    if (err != nullptr) PQfreemem(err);
    if (options == nullptr) return std::nullopt;
    ConninfoHosts out;
    std::vector<std::string> hosts, hostaddrs, ports;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string_view keyword = o->keyword;
        if (keyword == "host") {
            hosts = splitCommas(o->val);
        } else if (keyword == "hostaddr") {
            hostaddrs = splitCommas(o->val);
        } else if (keyword == "port") {
            ports = splitCommas(o->val);
        } else {
            out.options_.emplace_back(o->keyword, o->val);
        }
    }
    PQconninfoFree(options);
    const std::size_t n = std::max(hosts.size(), hostaddrs.size());
    if (n < 2) return std::nullopt;
    out.hosts_ = perHost(std::move(hosts), n);
    out.hostaddrs_ = perHost(std::move(hostaddrs), n);
    out.ports_ = perHost(std::move(ports), n);
    return out;
}

bool ConninfoHosts::skipPast(std::string_view host, std::string_view port) {
    for (std::size_t i = from_; i < hosts_.size(); ++i) {
        const bool sameHost = hosts_[i] == host || (hosts_[i].empty() && hostaddrs_[i] == host);
        // An entry without a port cannot be compared with the port being tried, so it matches
        // whatever port is passed.
        const bool samePort = ports_[i].empty() || ports_[i] == port;
        if (!sameHost || !samePort) continue;
        // from_ stays below the list size, which the iterator arithmetic in start relies on.
        if (i + 1 >= hosts_.size()) return false;
        from_ = i + 1;
        return true;
    }
    return false;
}

PGconn* ConninfoHosts::start() const {
    std::vector<std::pair<std::string, std::string>> all = options_;
    const auto add = [&](const char* keyword, const std::vector<std::string>& list) {
        // A list with only empty entries left is omitted, which leaves the choice to libpq's
        // defaults.
        if (std::any_of(list.begin() + static_cast<std::ptrdiff_t>(from_), list.end(),
                        [](const std::string& v) { return !v.empty(); })) {
            all.emplace_back(keyword, joinFrom(list, from_));
        }
    };
    add("host", hosts_);
    add("hostaddr", hostaddrs_);
    add("port", ports_);
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // The arrays point into the strings of `all`, so it must not change until the connection call
    // has returned.
    for (const auto& [keyword, value] : all) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    return PQconnectStartParams(keywords.data(), values.data(), 0);
}

}  // namespace tavrin::db
