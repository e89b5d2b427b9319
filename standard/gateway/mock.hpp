#pragma once

// Canned PostgREST answers for trials of the HIS connection without a
// database: when the PostgREST address uses the scheme "mock" nothing is sent
// out and these answers stand in for the real ones.

#include <string_view>

#include "common/error.hpp"
#include "common/http/url.hpp"
#include "standard/gateway/upstream_reply.hpp"

namespace tavrin::gateway {

// The document link every canned row carries (a host reserved for
// documentation, so it never points at a real report).
inline constexpr std::string_view kMockDocumentURL = "https://example.com/report.pdf";

// True when `url` asks for canned answers (scheme "mock" in any letter case).
bool isMockURL(const http::URL& url);

// Dispatches on the resource named in the path: "examorder", "examreport", or
// else the empty answer ([] with 200).
Result<UpstreamReply> handleMockRequest(const http::URL& parsedURL, std::string_view method, std::string_view body);

// POST gives {"status":"created"} with 201 (the body is ignored); any other
// method one canned order row built from the query, with 200.
Result<UpstreamReply> mockExamOrderRequest(const http::URL& parsedURL, std::string_view method, std::string_view body);

// One canned report row for the query's "accession_number", or the empty
// answer when it has none.
Result<UpstreamReply> mockExamReportRequest(const http::URL& parsedURL);

}  // namespace tavrin::gateway
