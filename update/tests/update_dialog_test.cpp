// The "Internet Update" dialog on Qt's offscreen platform, driven by its client against a fake
// update server: the window keeps running its events while the check waits on the network.

#include "update/update_dialog.hpp"

#include "common/number_format.hpp"
#include "common/test_support/temp_folder.hpp"
#include "update/tests/fake_update_server.hpp"
#include "update/tests/recorders.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace korvel::update {
namespace {

using namespace std::chrono_literals;

class UpdateDialog : public ::testing::Test {
protected:
    std::unique_ptr<UpdateClient> make_client(TF_Update& dialog, std::uint16_t port)
    {
        UpdateClientOptions options;
        options.settings.fupdatehost = "127.0.0.1";
        options.settings.fupdateport = port;
        options.build = 176;
        options.mainpath = folder_.path().string();
        options.tempfolder = folder_.path().string();
        options.timeouts = {2s, 1h};  // only the end of the client stops a stalled download
        options.view = &dialog;
        options.actions.start_installer = [](const std::filesystem::path&) { return false; };
        options.actions.explore_folder = [](const std::filesystem::path&) {};
        return std::make_unique<UpdateClient>(std::move(options));
    }
    QStringList memo_lines(const TF_Update& dialog) const
    {
        return dialog.memo()->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    common::test_support::TempFolder folder_{"korvel_update_dialog"};
};

TEST_F(UpdateDialog, CaptionControlsAndClose)
{
    TF_Update dialog;
    EXPECT_EQ(dialog.objectName(), "F_Update");
    EXPECT_EQ(dialog.windowTitle(), "Internet Update [24092010]");
    EXPECT_TRUE(dialog.memo()->isReadOnly());
    EXPECT_EQ(dialog.close_button()->text(), "Close");
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(UpdateDialog, ShowingItRunsTheCheckAndTheProgressBarCountsTheDownload)
{
    // The installer comes half and then the server falls silent: the bar stays at the half.
    const std::string installer(200000, 'i');
    testing::FakeUpdateServer server([&installer](const testing::Request& request) {
        if (request.command == "GETBUILD") return testing::yes({"177"});
        if (request.argument == kDefaultInstallerFile)
            return testing::Answer{"YES\r\n200000\r\n" + installer.substr(0, 100000), true};
        return testing::status("FNF");
    });
    testing::BoxRecorder boxes(false);
    TF_Update dialog;
    auto client = make_client(dialog, server.port());
    dialog.set_client(client.get());

    int ticks = 0;  // the GUI thread's own timer keeps running meanwhile
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    dialog.show();

    const QString caption =
        QString::fromStdString(common::formatsize(100000) + " of " + common::formatsize(200000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.progress_bar()->text() == caption; }, 10000))
        << dialog.progress_bar()->text().toStdString();
    EXPECT_EQ(dialog.progress_bar()->maximum(), 200000);
    EXPECT_EQ(dialog.progress_bar()->value(), 100000);
    EXPECT_TRUE(client->Downloading());
    EXPECT_GT(ticks, 0);

    // Each memo line: the time of day, "> " and the text.
    const QStringList lines = memo_lines(dialog);
    ASSERT_GE(lines.size(), 3);
    const QRegularExpression stamped("^\\d\\d:\\d\\d:\\d\\d> ");
    for (const QString& line : lines) EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[0].endsWith("> Checking updates on 127.0.0.1:" + QString::number(server.port()) + ".."));
    EXPECT_TRUE(lines[1].endsWith("> Update available (b177)."));
    EXPECT_TRUE(lines.last().endsWith(QString("> Downloading ") + kDefaultInstallerFile.data() + ".."));

    // A second showing while the check runs starts none.
    dialog.hide();
    dialog.show();
    QTest::qWait(50);
    EXPECT_EQ(server.requests().size(), 3u);  // GETBUILD, the notes, the installer
    client.reset();  // ends the stalled download
    EXPECT_FALSE(std::filesystem::exists(folder_ / std::string(kDefaultInstallerFile)));
}

TEST_F(UpdateDialog, FinishedCheckFillsTheBarAndTheCaptionIsTheLastLine)
{
    testing::FakeUpdateServer server([](const testing::Request&) { return testing::yes({"176"}); });
    TF_Update dialog;
    auto client = make_client(dialog, server.port());
    dialog.set_client(client.get());
    dialog.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.progress_bar()->value() == 100; }, 10000));
    EXPECT_EQ(dialog.progress_bar()->text(), "No update available (b176).");
    EXPECT_EQ(memo_lines(dialog).size(), 2);
    // The caption is the text as it stands, "%" included.
    dialog.set_caption("100% done");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.progress_bar()->text() == "100% done"; }, 5000));
}

}  // namespace
}  // namespace korvel::update

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
