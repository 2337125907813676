// The code an exception of the tree carries, for tests that expect one: the
// host's, the HTTP client's and the control's exceptions each have a code.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvtest {

// What CodeOf gives when the action throws nothing; no table has a code 0.
inline constexpr int kNothingThrown = 0;
// What it gives for an exception of another type.
inline constexpr int kOtherException = -1;

// The code of the `Exception` that `action` throws, with its message in
// `message` when asked and the exception has a narrow one.
template <class Exception, class Action>
int CodeOf(Action&& action, std::string* message = nullptr) {
    try {
        std::forward<Action>(action)();
    } catch (const Exception& e) {
        if constexpr (requires(std::string & text) { text = e.GetMessage(); }) {
            if (message) *message = e.GetMessage();
        }
        return e.GetCode();
    } catch (const std::exception&) {
        return kOtherException;
    }
    return kNothingThrown;
}

}  // namespace orvtest
