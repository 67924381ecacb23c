#pragma once
// What the main window does when it is minimised and when its tray icon is clicked, as state of
// its own, so it can be followed (and tested) on desktops without a notification area.

enum class TFormState { Normal, Minimised, HiddenInTray };

class TTrayLogic {
  public:
    struct TMinimizeAction {
        bool HideWindow = false;  // take the window off the screen and the task bar
        bool ShowIcon = false;    // show the tray icon with the display name as its hint
    };

    // The user minimised the window. With the option on and a tray to go to, the window hides in
    // the tray; otherwise it stays minimised on the task bar. Without a tray, hiding would leave no
    // way back, so the window is left minimised normally.
    TMinimizeAction Minimize(bool minimizeToTray, bool trayAvailable) {
        TMinimizeAction action;
        if (minimizeToTray && trayAvailable) {
            action.HideWindow = true;
            action.ShowIcon = true;
            state_ = TFormState::HiddenInTray;
        } else {
            state_ = TFormState::Minimised;
        }
        return action;
    }
    // The tray icon was clicked: the icon goes, the window comes back in its normal state. Answers
    // whether there was anything to restore.
    bool TrayClick() {
        const bool wasHidden = state_ == TFormState::HiddenInTray;
        state_ = TFormState::Normal;
        return wasHidden;
    }
    // The window became normal again by other means (the task bar button).
    void Restored() {
        if (state_ == TFormState::Minimised) state_ = TFormState::Normal;
    }

    TFormState State() const { return state_; }
    bool IconVisible() const { return state_ == TFormState::HiddenInTray; }

  private:
    TFormState state_ = TFormState::Normal;
};
