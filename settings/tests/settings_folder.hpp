/*
 * Base fixture that gives each test its own temporary folder and the settings file path inside it.
 */
#pragma once
// A fresh data folder per test.

#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace korvel::settings::testing {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::write_file;

class SettingsFolder : public ::testing::Test {
protected:
    fs::path file() const { return folder_ / "FtpSettings.LST"; }
    common::test_support::TempFolder temp_{"settings_test"};
    // Declared after temp_, so it binds to a path that already exists.
    const fs::path& folder_ = temp_.path();
};

}  // namespace korvel::settings::testing
