#pragma once

// Code systems, identifier systems and extension addresses written into the
// FHIR resources the dispatcher sends. The identifier systems and the
// extension base are this system's own names (absolute URIs, never resolved by
// a FHIR server); see docs/fhir.md.

#include <string>
#include <string_view>

namespace tavrin::dispatcher::terms {

inline constexpr std::string_view kLoincSystem = "http://loinc.org";
inline constexpr std::string_view kSnomedSystem = "http://snomed.info/sct";
inline constexpr std::string_view kDICOMSystem = "http://dicom.nema.org/resources/ontology/DCM";
inline constexpr std::string_view kLocationPhysicalTypeSystem =
    "http://terminology.hl7.org/CodeSystem/location-physical-type";

// "Diagnostic imaging study" and "Diagnostic procedure": the same codes for
// every order; the order's own texts travel in "display".
inline constexpr std::string_view kStudyLoincCode = "24531-6";
inline constexpr std::string_view kReasonSnomedCode = "386661006";

inline constexpr std::string_view kAccessionNumberSystem =
    "https://tavrinmiddle.example.org/fhir/NamingSystem/accession-number";
inline constexpr std::string_view kMedicalRecordNumberSystem =
    "https://tavrinmiddle.example.org/fhir/NamingSystem/medical-record-number";

// Extension URLs are this base followed by a fixed path such as
// "/fhir/StructureDefinition/modality".
inline constexpr std::string_view kExtensionBase = "https://tavrinmiddle.example.org";

// The address of one of our extensions: the base and `path`.
inline std::string extensionURL(std::string_view path) { return std::string(kExtensionBase).append(path); }

}  // namespace tavrin::dispatcher::terms
