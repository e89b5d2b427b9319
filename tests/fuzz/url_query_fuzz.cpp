// URLs, query strings and percent-encoding, and what the gateway makes of an
// HIS query string: the PostgREST address of GET /order and GET /report.
//
// Properties: no fault escapes; decoding undoes encoding; encoding writes only
// unreserved characters and upper-case escapes (so a path segment never holds
// a delimiter, and only "", "." and ".." are refused as one); a query rebuilt
// from its decoded pairs reads back to the same pairs; a parsed URL's parts
// hold no delimiter of a later part; a canonical header name is the same name;
// and whatever the HIS writes in its query, the address sent to PostgREST
// carries exactly the filters the gateway means: the fixed ones around the
// accession number for a lookup, the HIS's own (each once, the last value)
// otherwise, always after the key and never changing it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/url.hpp"
#include "common/text/unicode.hpp"
#include "standard/gateway/queries.hpp"
#include "standard/gateway/upstream.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/gateway_under_test.hpp"

namespace {

using namespace tavrin;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using fuzz::Gateway;
using fuzz::gatewayUnderTest;
using fuzz::kAnonKey;

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkEncoding(std::string_view input) {
    const std::string encoded = http::percentEncode(input);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (isUnreserved(encoded[i])) continue;
        fuzz::require(
            encoded[i] == '%' && i + 2 < encoded.size() && isUpperHex(encoded[i + 1]) && isUpperHex(encoded[i + 2]),
            "encoding writes unreserved characters and %XX", encoded);
        i += 2;
    }
    fuzz::require(http::percentDecode(encoded, false) == input && http::percentDecode(encoded, true) == input,
                  "decoding undoes encoding", encoded);
    fuzz::require(http::percentDecode(input, false).size() <= input.size(), "decoding never lengthens");

    // One path segment: the same encoding, refused only where a path would
    // read no segment, this one or the one above.
    const auto segment = http::encodePathSegment(input);
    const bool unusable = input.empty() || input == "." || input == "..";
    fuzz::require(segment.has_value() != unusable, "only \"\", \".\" and \"..\" are refused as a segment");
    if (segment) fuzz::require(*segment == encoded, "a segment is encoded like a query component", *segment);
}

std::string rebuild(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += http::percentEncode(name) + "=" + http::percentEncode(value);
    }
    return out;
}

void checkQuery(std::string_view input) {
    const Pairs pairs = http::parseQuery(input);
    // Empty pairs are skipped, but a pair of an empty name and value ("=")
    // is kept; rebuilt, it is "=" again.
    fuzz::require(http::parseQuery(rebuild(pairs)) == pairs, "a rebuilt query reads back to the same pairs",
                  rebuild(pairs));
    if (auto first = http::firstQueryValue(pairs, "acc")) {
        bool found = false;
        for (const auto& [name, value] : pairs) {
            if (name == "acc") {
                found = value == *first;
                break;
            }
        }
        fuzz::require(found, "the first value is the first pair's");
    }
}

void checkURL(std::string_view input) {
    auto url = http::parseURL(input);
    if (!url) {
        fuzz::require(fuzz::contains(url.error().message(), "parse \""), "a URL error names the text");
        return;
    }
    fuzz::require(url->path.find_first_of("?#") == std::string::npos, "a path ends at ? or #", url->path);
    fuzz::require(url->rawQuery.find('#') == std::string::npos, "a query ends at #", url->rawQuery);
    fuzz::require(url->host.find_first_of("/?#@") == std::string::npos, "a host holds no delimiter", url->host);
    fuzz::require(url->scheme.find_first_of(":/?#") == std::string::npos, "a scheme holds no delimiter");
    fuzz::require(input.size() >= url->scheme.size() + url->host.size() + url->path.size() + url->rawQuery.size() +
                                      url->fragment.size(),
                  "the parts come from the text");
}

void checkHeaderName(std::string_view input) {
    const std::string canonical = http::canonicalHeaderName(input);
    fuzz::require(text::equalsIgnoreCaseASCII(canonical, input), "a canonical header name is the same name", canonical);
}

// Every name once, in the order of first appearance, with its last value.
Pairs lastValues(const Pairs& pairs) {
    Pairs out;
    for (const auto& [name, value] : pairs) {
        bool replaced = false;
        for (auto& kept : out) {
            if (kept.first == name) {
                kept.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) out.emplace_back(name, value);
    }
    return out;
}

void checkForwardedQuery(std::string_view input) {
    Gateway& g = gatewayUnderTest();
    for (const bool report : {false, true}) {
        g.lines->clear();
        http::Request request;
        request.method = "GET";
        request.path = report ? "/report" : "/order";
        request.query = std::string(input);
        request.target = request.path + "?" + request.query;
        const http::Answer answer =
            report ? gateway::handleReportGet(request, g.context) : gateway::handleOrderGet(request, g.context);
        fuzz::requireJSONLines(*g.lines);

        const Pairs sent = http::parseQuery(input);
        const auto acc = http::firstQueryValue(sent, "acc");
        const bool lookup = acc && !acc->empty();
        if (!answer.forward) {
            fuzz::require(answer.response && answer.response->status == 400, "a query is forwarded or refused 400");
            fuzz::require(!lookup && lastValues(sent).empty(), "only an empty query is refused", input);
            continue;
        }
        const std::string& address = answer.forward->request.url;
        auto url = http::parseURL(address);
        fuzz::require(url.has_value(), "the forwarded address is a URL", address);
        fuzz::require(url->host == "postgrest.invalid:3000" && url->fragment.empty(),
                      "the forwarded address keeps its host", address);
        Pairs expected{{"apikey", std::string(kAnonKey)}};
        if (lookup && report) {
            expected.insert(expected.end(), {{"accession_number", "eq." + *acc}, {"order", "id.desc"}, {"limit", "1"}});
        } else if (lookup) {
            expected.insert(
                expected.end(),
                {{"limit", "1"}, {"order_control", "eq.CM"}, {"accession_number", "eq." + *acc}, {"order", "id.desc"}});
        } else {
            const Pairs filters = lastValues(sent);
            expected.insert(expected.end(), filters.begin(), filters.end());
        }
        fuzz::require(http::parseQuery(url->rawQuery) == expected, "PostgREST gets exactly the meant filters", address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    checkEncoding(input);
    checkQuery(input);
    checkURL(input);
    checkHeaderName(input);
    checkForwardedQuery(input);
    return 0;
}
