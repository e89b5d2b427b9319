#pragma once

// Errors are values: a message text, an optional inner error whose text the
// message already embeds, and optional tags that classify the error without
// parsing its text. Functions return std::expected<T, Error>.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// A tag identifies a kind of error (a time-out, a lost connection, a sentinel
// such as "skip this item"). Tags compare by identity: declare each one once as
// an inline constant and compare addresses.
struct ErrorTag {
    std::string_view name;
};

inline constexpr ErrorTag kTimeoutTag{"time-out"};
inline constexpr ErrorTag kConnectionLostTag{"connection lost"};
inline constexpr ErrorTag kCancelledTag{"cancelled"};

// The text of the error a lookup gives when its query found no row (it is
// what a row's error column then holds).
inline constexpr std::string_view kNoRowsMessage = "no rows in result set";

class Error;
// The error of a lookup whose query found no row: kNoRowsMessage, tagged
// kNoRowsTag so that callers tell it apart without reading its text.
inline constexpr ErrorTag kNoRowsTag{"no rows"};
Error noRowsError();

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, const ErrorTag& tag) : message_(std::move(message)) { tags_.push_back(&tag); }
    // An error that carries the number its source gave it (a MySQL error
    // number), under the tag that says whose number it is: such an error is
    // recognised by that number, never by its text.
    Error(std::string message, const ErrorTag& tag, long code)
        : message_(std::move(message)), codeTag_(&tag), code_(code) {
        tags_.push_back(&tag);
    }

    // The full text, inner errors included: "outer: inner: innermost".
    const std::string& message() const { return message_; }
    const Error* inner() const { return inner_.get(); }

    Error& tag(const ErrorTag& t) {
        tags_.push_back(&t);
        return *this;
    }
    bool hasTag(const ErrorTag& t) const;

    // Builds an error whose text is `text` (which already embeds the inner
    // error's text in whatever place its format puts it) and keeps `inner`
    // inspectable.
    static Error withInner(std::string text, Error inner);

private:
    std::string message_;
    std::shared_ptr<const Error> inner_;
    std::vector<const ErrorTag*> tags_;
    const ErrorTag* codeTag_ = nullptr;
    long code_ = 0;

    friend std::optional<long> codeOf(const Error& err, const ErrorTag& tag);
};

// "context: <inner text>", keeping the inner error.
Error wrap(std::string_view context, Error inner);

// True when `err` or any error it wraps carries `tag`.
bool is(const Error& err, const ErrorTag& tag);

// The number of the first error in `err`'s chain that carries one under
// `tag`; nullopt when none does.
std::optional<long> codeOf(const Error& err, const ErrorTag& tag);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace tavrin
