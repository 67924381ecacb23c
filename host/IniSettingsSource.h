#pragma once
// The host's settings read from the program's settings file.

#include "host/HostSettings.h"
#include "platform/IniFile.h"

class TIniSettingsSource : public ISettingsSource {
public:
    // `document` must outlive this source.
    explicit TIniSettingsSource(const platform::TIniDocument& document) : document_(document) {}
    std::optional<std::string> Read(std::string_view section, std::string_view key) const override {
        return document_.Read(section, key);
    }

private:
    const platform::TIniDocument& document_;
};
