#pragma once
// The rule behind a drop-down button: a click that arrives less than 100 ms after the same
// button's menu closed only closes it (the click that closed the menu reaches the button too).

#include <chrono>

class TDropDownGate {
  public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kReopenDelay{100};

    // The process-wide gate the windows use.
    static TDropDownGate& Instance();

    // True when the menu should open now. A refused request forgets the remembered pair, so the
    // click after it opens the menu again.
    bool ShouldOpen(const void* button, const void* menu, TClock::time_point now);
    // Remembers the pair and the time its menu closed.
    void Closed(const void* button, const void* menu, TClock::time_point now);

  private:
    const void* button_ = nullptr;
    const void* menu_ = nullptr;
    TClock::time_point closedAt_{};
};
