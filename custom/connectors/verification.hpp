#pragma once

// The report verification connector of the "ravelo_report" handler: what it
// sends and how long it waits. The connector itself is a member of
// GenericCustomerSync (custom/connectors/verification.cpp).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::custom {

// The body of one verification request.
struct RaveloVerifyRequest {
    std::string AccessionNumber;  // "accession_number"
    std::string DoctorID;         // "doctor_id"
};

// {"accession_number":…,"doctor_id":…}; invalid UTF-8 is replaced.
std::string toJson(const RaveloVerifyRequest& request);

// Attempts come in two batches of N; the second starts after this pause.
inline constexpr std::chrono::seconds kRaveloBatchPause{5};

// Limits of one attempt's request, so that a service that hangs cannot hold
// the sync loop for ever. The loop's cancellation ends a request earlier.
inline constexpr std::chrono::seconds kRaveloConnectTimeout{10};
inline constexpr std::chrono::seconds kRaveloRequestTimeout{30};

}  // namespace tavrin::custom
