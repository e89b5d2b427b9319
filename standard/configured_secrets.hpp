#pragma once

// Every secret tavrinmiddle is configured with, for the log sink that masks
// them in each line as a last resort.

#include "common/text/secrets.hpp"
#include "standard/config.hpp"

namespace tavrin {

// The database passwords of DB_HOST and DB_LISTEN_HOST, the PostgREST key, the HIS key, and the
// user information of POSTGREST_URL, FHIR_URL and DCM4CHEE_PATIENTS_URL; those
// shorter than log::kShortestSecretInLines are left out.
text::SecretSet configuredSecrets(const AppConfig& cfg);

}  // namespace tavrin
