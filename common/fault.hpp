#pragma once

// Background work never stops a process: a step that throws is caught by a
// guard that logs the fault and goes on. This describes the fault being
// handled; call it inside a catch block.

#include <exception>
#include <string>

namespace tavrin {

inline std::string currentFaultDescription() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tavrin
