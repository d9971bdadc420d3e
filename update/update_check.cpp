// The update check (CheckForUpdate) and the check of one file (UpdateIndividualFile).

#include "update/update_client.hpp"

#include "platform/folders.hpp"
#include "platform/message_box.hpp"
#include "update/installer_signature.hpp"
#include "update/update_protocol.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace korvel::update {
namespace {

// The notes file is read again while it cannot be opened yet, at most this often.
constexpr int kNotesReadAttempts = 10;
constexpr auto kNotesReadPause = std::chrono::milliseconds(100);

// The number of lines of a text: a line ends at CR LF, LF or CR alone (notes written on any
// system), and a last line break starts no new line.
std::size_t count_lines(std::string_view text)
{
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) start = text.size();
        else start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// A new folder only this user may enter, inside `parent`; none when it cannot be made.
std::optional<std::filesystem::path> make_private_folder(const std::string& parent)
{
    std::string pattern = platform::with_separator(parent) + "KorvelFtpServerNotes.XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;  // mkdtemp creates it with mode 0700
    return std::filesystem::path(pattern);
}

// The text of a notes file and its number of lines.
std::optional<std::pair<std::string, std::size_t>> read_notes(const std::filesystem::path& file, std::size_t limit)
{
    for (int attempt = 0; attempt < kNotesReadAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kNotesReadPause);
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::string text(limit, '\0');
        in.read(text.data(), static_cast<std::streamsize>(limit));
        text.resize(static_cast<std::size_t>(in.gcount()));
        const std::size_t lines = count_lines(text);
        return std::pair{std::move(text), lines};
    }
    return std::nullopt;
}

}  // namespace

void UpdateClient::run_check()
{
    // A fresh check: nothing available yet, an empty log.
    fupdateavailable = false;
    progress(0, 100);
    if (view_ != nullptr) view_->clear_log();
    AddToUpdateLog("Checking updates on " + settings_.fupdatehost + ":" + std::to_string(settings_.fupdateport) + "..");

    // The build number the update server offers.
    std::int64_t build = 0;
    if (!RetrieveBuild(settings_.finstallerfile, build, false)) {
        AddToUpdateLog("Failed to retrieve build number.");
        return finish_check(false);
    }
    // Newer than ours?
    if (build > static_cast<std::int64_t>(fbuild)) {
        AddToUpdateLog("Update available (b" + std::to_string(build) + ").");
        fupdateavailable = true;
    } else {
        AddToUpdateLog("No update available (b" + std::to_string(build) + ").");
    }
    // A check only (or nothing newer, or the program is closing) ends here.
    if (fcheckforupdates || !fupdateavailable || closing_) return finish_check(true);

    // The download takes a connection of its own.
    if (!ConnectServer(false)) {
        AddToUpdateLog("Failed to re-connect.");
        return finish_check(false);
    }
    // The change notes: any failure is ignored; the download goes on. They go to a folder of this
    // check's own (mode 0700) in the temporary folder, never to a fixed name there: a file or link
    // another user left under that name is never written, followed or removed. Only the name
    // part is kept, so a name with folders creates none.
    if (const auto folder = make_private_folder(ftempfolder)) {
        std::string notes;
        if (DownloadFile(settings_.fappnotesfile, folder->string(), notes, true, true, 0) && std::filesystem::exists(notes))
            show_notes(notes);
        std::error_code error;
        std::filesystem::remove_all(*folder, error);
    }

    // The installer.
    std::string installer;
    if (closing_ || !DownloadFile(settings_.finstallerfile, fmainpath, installer, false, true, 0)) {
        AddToUpdateLog("Failed to download update.");
        return finish_check(true);
    }
    // Its signature comes along, replacing one that an earlier download left.
    std::error_code error;
    const std::string signature_name = settings_.finstallerfile + ".sig";
    if (const auto old = download_target(fmainpath, signature_name, true)) std::filesystem::remove(*old, error);
    std::string signature;
    if (!closing_) DownloadFile(signature_name, fmainpath, signature, true, true, 0);

    // Downloaded: the installer is offered.
    AddToUpdateLog("Update Downloaded.");
    if (!closing_) offer_installer(installer);
    finish_check(true);
}

void UpdateClient::show_notes(const std::filesystem::path& notes)
{
    if (const auto text = read_notes(notes, kMaxNotesBytes); text && text->second > 1) {
        AddToUpdateLog("Change notes downloaded.");
        platform::show_information(text->first);
    }
    // The notes were only a copy for showing them.
    std::error_code error;
    std::filesystem::remove(notes, error);
}

void UpdateClient::offer_installer(const std::filesystem::path& installer)
{
    const std::string name = installer.filename().string();
    const std::string dir = installer.parent_path().string() + "/";
    if (!fruninstaller) return;
    if (frunconfirmation && !platform::ask_question("Run " + name + " now?", false)) {
        AddToUpdateLog("Update saved to " + dir);
        platform::show_information("Update saved to\n" + dir);
        return;
    }
    // Nothing downloaded runs before its signature verifies against the configured key.
    const SignatureCheck check =
        verify_installer(installer, installer.string() + ".sig", settings_.public_key);
    if (check != SignatureCheck::verified) {
        AddToUpdateLog(name + " was not started: " + std::string(signature_check_text(check)) + ". Update saved to " + dir);
        return;
    }
    if (actions_.start_installer(installer)) {
        actions_.end_program();
        return;
    }
    AddToUpdateLog("Failed to execute installer. Update saved to " + dir);
    platform::show_error("Failed to execute installer.\nUpdate saved to\n" + dir);
    actions_.explore_folder(installer.parent_path());
}

void UpdateClient::finish_check(bool touch_progress)
{
    DisConnect();
    if (touch_progress) progress(100, 100);
    fupdating = false;
}

bool UpdateClient::UpdateIndividualFile(const std::string& AIndividualFile, const std::string& ATargetFolder,
                                        bool AShowMessages)
{
    if (view_ != nullptr) view_->clear_log();
    AddToUpdateLog("Checking updates for " + AIndividualFile + "..");
    std::int64_t local_date = 0;
    if (const auto local = download_target(ATargetFolder, AIndividualFile, true)) {
        std::error_code error;
        const auto modified = std::filesystem::last_write_time(*local, error);
        if (!error) {
            const auto system = std::chrono::file_clock::to_sys(modified);
            local_date = static_cast<std::int64_t>(std::floor(common::to_tdatetime(system)));
        }
    }
    std::int64_t server_date = 0;
    if (!RetrieveDate(AIndividualFile, server_date, !AShowMessages)) {
        AddToUpdateLog("Failed to retrieve date.");
        return false;
    }
    if (local_date >= server_date) {
        AddToUpdateLog("No updates available.");
        return false;
    }
    AddToUpdateLog("Downloading update..");
    std::string result;
    if (!DownloadFile(AIndividualFile, ATargetFolder, result, !AShowMessages, true,
                      static_cast<common::TDateTime>(server_date))) {
        AddToUpdateLog("Failed to download " + AIndividualFile + ".");
        return false;
    }
    AddToUpdateLog("Update downloaded to " + ATargetFolder + ".");
    return true;
}

}  // namespace korvel::update
