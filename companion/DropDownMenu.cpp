/*
 * Keeps one process-wide record of the last button and menu pair that closed and when it closed;
 * ShouldOpen refuses to reopen that same pair within kReopenDelay, then forgets the pair.
 */
#include "companion/DropDownMenu.h"

TDropDownGate& TDropDownGate::Instance() {
    static TDropDownGate gate;
    return gate;
}

bool TDropDownGate::ShouldOpen(const void* button, const void* menu, TClock::time_point now) {
    if (button == button_ && menu == menu_ && button_ != nullptr && now - closedAt_ < kReopenDelay) {
        button_ = nullptr;
        menu_ = nullptr;
        return false;
    }
    return true;
}

void TDropDownGate::Closed(const void* button, const void* menu, TClock::time_point now) {
    button_ = button;
    menu_ = menu;
    closedAt_ = now;
}
