#pragma once

// Runs a function when the scope that holds it ends, however it ends (a
// return, an error, an exception): the undo step of a change that must not
// outlive the scope, written next to the change. Neither copied nor moved.

#include <utility>

namespace tavrin {

template <class Undo>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Undo undo) : undo_(std::move(undo)) {}
    ~ScopeExit() { undo_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Undo undo_;
};

}  // namespace tavrin
