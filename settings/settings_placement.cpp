/*
 * Reads and writes the settings dialog's placement and last tab in the same file as the settings.
 * Both functions hold the settings lock for the whole file access, so they never interleave with a
 * save of the settings themselves. Loading returns empty values when the file cannot be read.
 * Saving goes through load_for_update, so the other sections and keys are kept and written back.
 */
#include "settings/settings_placement.hpp"

#include <filesystem>

#include "common/ini_file.hpp"
#include "settings/settings.hpp"

namespace korvel::settings {
namespace fs = std::filesystem;

namespace {
// The path is built by plain string concatenation, not with operator/, so any separator has to be
// at the end of mainpath already.
fs::path settings_file(const TSettings& settings) { return fs::path(settings.mainpath + std::string(kSettingsFileName)); }
}  // namespace

SettingsDialogPlacement load_settings_placement(const TSettings& settings)
{
    // This is the same lock a settings save holds, so a read never sees a half-written file.
    std::lock_guard guard(settings.lock);
    SettingsDialogPlacement placement;
    const auto file = common::IniFile::load(settings_file(settings));
    // A missing or unreadable file gives a placement with every field default-constructed.
    if (!file) return placement;
    placement.frame.top = common::ini_int(*file, kWindowSection, "top");
    placement.frame.left = common::ini_int(*file, kWindowSection, "left");
    placement.frame.width = common::ini_int(*file, kWindowSection, "width");
    placement.frame.height = common::ini_int(*file, kWindowSection, "height");
    placement.activetab = common::ini_int(*file, kWindowSection, "activetab");
    return placement;
}

bool save_settings_placement(const TSettings& settings, const SettingsDialogPlacement& placement, bool with_frame)
{
    std::lock_guard guard(settings.lock);
    const fs::path path = settings_file(settings);
    auto loaded = common::IniFile::load_for_update(path);
    // When the file cannot be loaded for update, nothing is written, so a file that exists but is
    // unreadable is not replaced by one holding only the window keys.
    if (!loaded) return false;
    common::IniFile& file = *loaded;
    // An empty optional leaves the key as it is; it never removes it.
    auto put = [&](std::string_view key, const std::optional<int>& value) {
        if (value) file.set_int(kWindowSection, key, *value);
    };
    if (with_frame) {
        put("top", placement.frame.top);
        put("left", placement.frame.left);
        put("width", placement.frame.width);
        put("height", placement.frame.height);
    }
    put("activetab", placement.activetab);
    // The file holds password hashes: only its owner may read it.
    return file.save(path, common::FileAccess::owner_only);
}

}  // namespace korvel::settings
