// What the dispatcher makes of the FHIR server's answers: the existence check
// and the read of a ServiceRequest (and the replacement and cancellation laid
// over the stored resource), the Patient search Bundle, and the status of a
// write. The readers take their answers over HTTP, so a small peer on loopback
// answers every request with the fuzzed answer.
//
// Input: the status on the first line ("200"), then the body.
//
// Properties: no fault escapes; each reader's outcome follows from the status
// and the body as the FHIR client documents it (checked against an independent
// reading of the same bytes); a replacement keeps every member it does not
// set, sets "intent" when there is none and writes JSON that reads back; a
// write is tried three times on a 5xx answer and once otherwise; every log
// line is valid JSON.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/document.hpp"
#include "common/text/unicode.hpp"
#include "standard/dispatcher/fhir_client.hpp"
#include "standard/dispatcher/service_request.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tavrin;
using nlohmann::json;

// Answers every HTTP/1.1 request it receives, on any number of kept-alive
// connections, with the answer of the moment, and counts the requests.
class ScriptedPeer {
public:
    ScriptedPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool ready = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(listener_, 16) == 0 &&
                           ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        fuzz::require(ready, "the FHIR peer listens on loopback");
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();  // lives as long as the process
    }

    unsigned short port() const { return port_; }

    void answerWith(unsigned status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
        requests_.clear();
    }

    // The request lines received since the answer was set.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    struct Connection {
        int fd;
        std::string buffer;
    };

    void serve() {
        std::vector<Connection> connections;
        while (true) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.push_back({fd, {}});
            }
            for (std::size_t i = fds.size() - 1; i >= 1; --i) {
                if (fds[i].revents == 0) continue;
                Connection& c = connections[i - 1];
                char chunk[16384];
                const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
                if (n > 0) c.buffer.append(chunk, static_cast<std::size_t>(n));
                if (n <= 0 || !answerWhatArrived(c)) {
                    ::close(c.fd);
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
        }
    }

    // Answers every complete request in the buffer; false when the
    // connection is to be closed.
    bool answerWhatArrived(Connection& c) {
        while (true) {
            const auto headEnd = c.buffer.find("\r\n\r\n");
            if (headEnd == std::string::npos) return true;
            const std::string_view head(c.buffer.data(), headEnd + 2);
            std::size_t bodyLength = 0;
            for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
                const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
                constexpr std::string_view kLength = "content-length:";
                if (line.size() > kLength.size() &&
                    text::equalsIgnoreCaseASCII(line.substr(0, kLength.size()), kLength)) {
                    const std::string_view digits = text::trimSpace(line.substr(kLength.size()));
                    std::from_chars(digits.data(), digits.data() + digits.size(), bodyLength);
                }
            }
            if (c.buffer.size() < headEnd + 4 + bodyLength) return true;
            const std::string requestLine(head.substr(0, head.find("\r\n")));
            c.buffer.erase(0, headEnd + 4 + bodyLength);

            std::string response;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(requestLine);
                // 204 and 304 answers carry no body.
                const bool bodyless = status_ == 204 || status_ == 304;
                response = "HTTP/1.1 " + std::to_string(status_) +
                           " Fuzzed\r\nContent-Type: application/fhir+json\r\n" +
                           "Content-Length: " + std::to_string(bodyless ? 0 : body_.size()) + "\r\n\r\n";
                if (!bodyless) response += body_;
            }
            for (std::size_t sent = 0; sent < response.size();) {
                const ssize_t n = ::send(c.fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::mutex mu_;
    unsigned status_ = 200;
    std::string body_;
    std::vector<std::string> requests_;
};

struct Dispatcher {
    ScriptedPeer peer;
    std::string fhirURL = "http://127.0.0.1:" + std::to_string(peer.port()) + "/fhir/";
    std::shared_ptr<fuzz::LineCapture> lines = std::make_shared<fuzz::LineCapture>();
    log::Logger logger{lines, log::Level::Debug};
    http::HTTPClient httpClient{http::ClientOptions{.timeout = std::chrono::seconds(10)}};
    dispatcher::FHIRClient fhir{httpClient, fhirURL, logger};
    ExamOrder order = [] {
        ExamOrder o;
        o.patientID = "P1";
        o.accessionNumber = "A1";
        o.orderControl = "RO";
        o.modality = "CT";
        o.studyName = "CT Kepala";
        o.ward = " Mawar ";
        o.referringDoctor = "dr. Sari";
        o.examUrgent = 1;
        return o;
    }();
};

Dispatcher& dispatcherUnderTest() {
    static Dispatcher* d = new Dispatcher;
    return *d;
}

void requireRequests(Dispatcher& d, std::size_t count, std::string_view line) {
    const auto received = d.peer.requests();
    fuzz::require(received.size() == count, "the peer is asked as often as expected", std::string(line));
    for (const std::string& r : received) fuzz::require(r == line, "the peer is asked the expected request", r);
}

void checkExistence(Dispatcher& d, unsigned status) {
    const auto exists = d.fhir.serviceRequestExists({}, "A1");
    requireRequests(d, 1, "GET /fhir/ServiceRequest/A1 HTTP/1.1");
    if (status == 200) {
        fuzz::require(exists && *exists, "200 means the ServiceRequest exists");
    } else if (status == 404) {
        fuzz::require(exists && !*exists, "404 means it does not");
    } else {
        fuzz::require(!exists, "any other status is an error");
    }
}

void checkRead(Dispatcher& d, unsigned status, std::string_view body) {
    auto stored = d.fhir.getServiceRequestWithBody({}, "A1");
    requireRequests(d, 1, "GET /fhir/ServiceRequest/A1 HTTP/1.1");
    const auto parsed = parseJSONDocument(status == 204 || status == 304 ? "" : body);
    if (status == 404 || (status == 200 && parsed && parsed->is_null())) {
        fuzz::require(stored && !*stored, "404 or a null body means no resource");
        return;
    }
    if (status != 200 || !parsed || !parsed->is_object()) {
        fuzz::require(!stored, "another status or a body that is not an object is an error");
        return;
    }
    fuzz::require(stored && *stored && **stored == *parsed, "the resource is the body as read");

    // A replacement order over the stored resource.
    json replaced = **stored;
    dispatcher::updateServiceRequestFields(replaced, d.order, "P1");
    const json base = dispatcher::buildServiceRequestBase(d.order, "Patient/P1");
    for (const auto& [name, value] : parsed->items()) {
        if (!base.contains(name) && name != "intent") {
            fuzz::require(replaced[name] == value, "a replacement keeps the members it does not set", name);
        }
    }
    for (const auto& [name, value] : base.items()) {
        fuzz::require(replaced[name] == value, "a replacement sets the order's members", name);
    }
    const auto intent = parsed->find("intent");
    fuzz::require(replaced["intent"] == (intent != parsed->end() && !intent->is_null() ? *intent : json("order")),
                  "a replacement keeps an intent or sets \"order\"");
    const std::string written = encodeJSON(replaced);
    const auto reread = parseJSONDocument(written);
    fuzz::require(reread && *reread == replaced, "a replaced resource is written as JSON that reads back", written);

    // A cancellation changes the status alone.
    json cancelled = **stored;
    cancelled["status"] = "revoked";
    fuzz::require(parseJSONDocument(encodeJSON(cancelled)).has_value(), "a revoked resource is written as JSON");
}

// The id an independent reading of the search Bundle finds: that of the first
// entry whose resource is a Patient with a text id and an identifier whose
// value is exactly "P1" (a server may match identifiers in any letter case or
// system, so entries that only resemble it count as not found).
std::string exactPatientID(const json& bundle) {
    if (!bundle.contains("entry") || !bundle["entry"].is_array()) return {};
    for (const json& entry : bundle["entry"]) {
        if (!entry.is_object() || !entry.contains("resource") || !entry["resource"].is_object()) continue;
        const json& resource = entry["resource"];
        if (resource.value("resourceType", json()) != json("Patient")) continue;
        if (!resource.contains("id") || !resource["id"].is_string()) continue;
        if (!resource.contains("identifier") || !resource["identifier"].is_array()) continue;
        for (const json& identifier : resource["identifier"]) {
            if (identifier.is_object() && identifier.value("value", json()) == json("P1")) {
                return resource["id"].get<std::string>();
            }
        }
    }
    return {};
}

void checkSearch(Dispatcher& d, unsigned status, std::string_view body) {
    const auto found = d.fhir.getPatientByIdentifier({}, "P1");
    requireRequests(d, 1, "GET /fhir/Patient?identifier=P1 HTTP/1.1");
    const auto parsed = parseJSONDocument(status == 204 || status == 304 ? "" : body);
    if (status != 200 || !parsed || !parsed->is_object()) {
        fuzz::require(!found, "another status or a body that is not an object is an error");
        return;
    }
    fuzz::require(found && *found == exactPatientID(*parsed), "the id found is the first exact Patient's");
}

void checkWrite(Dispatcher& d, unsigned status) {
    const dispatcher::WriteTiming timing{std::chrono::milliseconds(5000),
                                         [](const Context&, std::chrono::nanoseconds) { return true; }};
    const auto written =
        dispatcher::APIWriter(d.httpClient, d.logger, timing)
            .sendDocument({}, "PUT", d.fhirURL + "ServiceRequest/A1", json{{"resourceType", "ServiceRequest"}});
    const bool retried = status >= 500 && status <= 599;
    requireRequests(d, retried ? 3 : 1, "PUT /fhir/ServiceRequest/A1 HTTP/1.1");
    fuzz::require(written.has_value() == (status >= 200 && status <= 299), "a write succeeds on 2xx alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const auto lf = input.find('\n');
    if (lf == std::string_view::npos) return 0;
    const std::string_view statusText = input.substr(0, lf);
    const std::string_view body = input.substr(lf + 1);
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(statusText.data(), statusText.data() + statusText.size(), status);
    // Interim (1xx) answers are not final answers: the client would wait for one.
    if (ec != std::errc() || end != statusText.data() + statusText.size() || status < 200 || status > 599) return 0;

    Dispatcher& d = dispatcherUnderTest();
    d.lines->clear();
    d.peer.answerWith(status, std::string(body));
    checkExistence(d, status);
    d.peer.answerWith(status, std::string(body));
    checkRead(d, status, body);
    d.peer.answerWith(status, std::string(body));
    checkSearch(d, status, body);
    d.peer.answerWith(status, std::string(body));
    checkWrite(d, status);
    fuzz::requireJSONLines(*d.lines);
    return 0;
}
