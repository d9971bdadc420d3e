#pragma once
// The settings dialog's placement, kept in FtpSettings.LST itself: section "window" with the
// integer keys "top", "left", "width", "height" and "activetab" (the tab shown last). Read and
// written under the settings lock, so they never cross a save of the settings.

#include <optional>

#include "common/placement.hpp"

namespace korvel::settings {

class TSettings;

inline constexpr std::string_view kWindowSection = "window";

struct SettingsDialogPlacement {
    common::SavedPlacement frame;
    std::optional<int> activetab;
};

// Missing file or keys give empty values.
SettingsDialogPlacement load_settings_placement(const TSettings& settings);
// Writes "top", "left", "width" and "height" when `with_frame` (the dialog was not maximised) and
// always "activetab"; other keys and sections stay. A settings file that exists but cannot be read
// is never written over: false, like any failed write.
bool save_settings_placement(const TSettings& settings, const SettingsDialogPlacement& placement, bool with_frame);

}  // namespace korvel::settings
