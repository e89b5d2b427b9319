#include "standard/configured_secrets.hpp"

#include "common/db/conninfo_secrets.hpp"
#include "common/log/masking_sink.hpp"

namespace tavrin {

text::SecretSet configuredSecrets(const AppConfig& cfg) {
    text::SecretSet secrets(log::kShortestSecretInLines);
    db::addConninfoSecrets(secrets, cfg.Background.DatabaseURL);
    secrets.add(cfg.API.PostgrestANONKey);
    secrets.add(cfg.API.AuthXKey);
    for (const std::string* url : {&cfg.API.PostgrestURL, &cfg.Background.FHIRURL, &cfg.Background.PACSURL}) {
        for (const std::string& credential : text::urlCredentials(*url)) secrets.add(credential);
    }
    return secrets;
}

}  // namespace tavrin
