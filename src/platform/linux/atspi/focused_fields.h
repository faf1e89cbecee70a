#pragma once
// The objects that claim the keyboard focus, from the focus events of the
// accessibility bus, and whether one of them is a password field.
//
// Events of different applications reach the watch in no set order: an
// application slow to start reports the focus it was given on opening after
// another window has taken it, and that late "focused" must not take the
// watch out of the password field the user is typing in. So a field counts
// until it reports losing the focus or, when another object gains it, no
// longer says it holds it.

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace tesk::platform::linux_desktop {

// `Object`: a handle on an object of the bus, copyable, equal for the same object.
template <typename Object>
class FocusedFields {
  public:
    using StillFocused = std::function<bool(const Object&)>;

    // `object` reports it gained the focus; the other objects counted are
    // asked whether they still hold it, and dropped if not. True when it is
    // another object than the one that gained the focus last (a field left
    // and entered again is no change).
    bool gained(const Object& object, bool password, const StillFocused& still_focused) {
        std::erase_if(fields_, [&](const Field& field) { return field.object == object || !still_focused(field.object); });
        fields_.push_back({object, password});
        const bool changed = !last_ || !(*last_ == object);
        last_ = object;
        return changed;
    }

    // `object` reports it lost the focus.
    void lost(const Object& object) {
        std::erase_if(fields_, [&](const Field& field) { return field.object == object; });
    }

    bool in_password_field() const {
        return std::any_of(fields_.begin(), fields_.end(), [](const Field& field) { return field.password; });
    }

    void clear() {
        fields_.clear();
        last_.reset();
    }

  private:
    struct Field {
        Object object;
        bool password;
    };
    std::vector<Field> fields_;
    std::optional<Object> last_;
};

}  // namespace tesk::platform::linux_desktop
