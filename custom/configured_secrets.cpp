/*
 * Gathers the secret texts of a Config into one set. A password may be logged as typed or as
 * decoded, so dsnSecrets lists both forms, and configuredSecrets adds them to those from the other
 * settings.
 */
#include "custom/configured_secrets.hpp"

#include <algorithm>

#include "common/db/conninfo_secrets.hpp"
#include "common/log/masking_sink.hpp"
#include "common/mysql/dsn.hpp"
#include "common/text/unicode.hpp"

namespace tavrin::custom {

std::vector<std::string> dsnSecrets(std::string_view dsn) {
    std::vector<std::string> out;
    const auto add = [&out](std::string_view secret) {
        // The decoded password often equals the written one; the search keeps it from being listed
        // twice.
        if (!secret.empty() && std::find(out.begin(), out.end(), secret) == out.end()) out.emplace_back(secret);
    };
    dsn = text::trimSpace(dsn);
    // As written: whatever comes before the last "@" (after a URL's scheme).
    const std::size_t at = dsn.rfind('@');
    // Taking the last "@" allows one inside the password: "u:p@w@tcp(h)/d" yields "u:p@w" and
    // "p@w".
    if (at != std::string_view::npos) {
        std::string_view credentials = dsn.substr(0, at);
        if (const std::size_t scheme = credentials.find("://"); scheme != std::string_view::npos) {
            credentials = credentials.substr(scheme + 3);
        }
        // The first colon ends the user name, so later colons stay in the password.
        if (const std::size_t colon = credentials.find(':'); colon != std::string_view::npos) {
            add(credentials);
            add(credentials.substr(colon + 1));
        }
    }
    // As read.
    if (auto parsed = mysql::parseDSN(dsn); parsed && !parsed->password.empty()) add(parsed->password);
    return out;
}

text::SecretSet configuredSecrets(const Config& cfg) {
    text::SecretSet secrets(log::kShortestSecretInLines);
    db::addConninfoSecrets(secrets, cfg.databaseURL);
    for (const std::string& secret : dsnSecrets(cfg.torvalenDatabaseURL)) secrets.add(secret);
    secrets.add(cfg.raveloReportXAPIKey);
    for (const std::string* url : {&cfg.raveloReportVerifyURL, &cfg.fhirURL}) {
        for (const std::string& credential : text::urlCredentials(*url)) secrets.add(credential);
    }
    return secrets;
}

}  // namespace tavrin::custom
