/*
 * Collects the credentials from the loaded settings: those inside the two connection strings, two
 * keys added whole, and the user information of three URLs. A new secret setting must be added
 * here too.
 */
#include "standard/configured_secrets.hpp"

#include "common/db/conninfo_secrets.hpp"
#include "common/log/masking_sink.hpp"

namespace tavrin {

text::SecretSet configuredSecrets(const AppConfig& cfg) {
    text::SecretSet secrets(log::kShortestSecretInLines);
    db::addConninfoSecrets(secrets, cfg.background.databaseURL);
    db::addConninfoSecrets(secrets, cfg.background.listenURL);
    secrets.add(cfg.api.postgrestAnonKey);
    secrets.add(cfg.api.authXKey);
    // Pointers let the loop visit the strings without copying them.
    for (const std::string* url : {&cfg.api.postgrestURL, &cfg.background.fhirURL, &cfg.background.pacsURL}) {
        for (const std::string& credential : text::urlCredentials(*url)) secrets.add(credential);
    }
    return secrets;
}

}  // namespace tavrin
