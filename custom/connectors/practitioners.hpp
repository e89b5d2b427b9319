#pragma once

// The last-known staff codes shared by every HIS order writer of the process,
// and the reader of a person-name array. The lookups themselves are members
// of GenericCustomerSync (custom/connectors/practitioners.cpp).

#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrin::custom {

// The NIP and kd_dokter of the most recent successful lookups, whatever the
// exam: the writer's fallback when a lookup fails. Empty until then; never
// stored.
class TorvalenCache {
public:
    void SetLastNIP(std::string nip);
    std::string GetLastNIP() const;
    void SetLastKdDokter(std::string kdDokter);
    std::string GetLastKdDokter() const;

private:
    mutable std::shared_mutex mu;
    std::string lastNIP;
    std::string lastKdDokter;
};

// The one cache of the process.
TorvalenCache& torvalenCache();

// The display name of the first entry of a JSON array of person names:
// its given names and its family name joined by single spaces.
Result<std::string> parseUserName(std::string_view nameJSON);

}  // namespace tavrin::custom
