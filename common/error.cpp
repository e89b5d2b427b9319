/*
 * Builds errors that wrap one another and searches the chain from the outermost inwards. Tags are
 * matched by address, so two tags with the same name stay distinct.
 */
#include "common/error.hpp"

namespace tavrin {

Error noRowsError() { return Error(std::string(kNoRowsMessage), kNoRowsTag); }

bool Error::hasTag(const ErrorTag& t) const {
    for (const ErrorTag* own : tags_) {
        if (own == &t) return true;
    }
    return false;
}

Error Error::withInner(std::string text, Error inner) {
    Error e(std::move(text));
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
}

Error wrap(std::string_view context, Error inner) {
    std::string text;
    text.reserve(context.size() + 2 + inner.message().size());
    // The text is complete before inner is moved away, since it copies inner's message.
    text.append(context).append(": ").append(inner.message());
    return Error::withInner(std::move(text), std::move(inner));
}

bool is(const Error& err, const ErrorTag& tag) {
    for (const Error* e = &err; e != nullptr; e = e->inner()) {
        if (e->hasTag(tag)) return true;
    }
    return false;
}

std::optional<long> codeOf(const Error& err, const ErrorTag& tag) {
    for (const Error* e = &err; e != nullptr; e = e->inner()) {
        // An error tagged without a number has no codeTag_ and is passed over.
        if (e->codeTag_ == &tag) return e->code_;
    }
    return std::nullopt;
}

}  // namespace tavrin
