// The main window skeleton on Qt's offscreen platform: caption, tabs, status bar, About tab.

#include "app/main_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>

#include <filesystem>

namespace korvel::app {
namespace {
namespace fs = std::filesystem;

TEST(MainWindow, ShowsCaptionTabsStatusFieldsAndTheAboutTab)
{
    const fs::path base = fs::temp_directory_path() / ("korvel_window_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "data");
    {
        ServerController::Options options;
        options.arguments = {(base / "data").string()};
        options.program_folder = (base / "program").string();
        options.default_data_folder = (base / "share" / "Korvel Ftp Server").string();
        options.command_port = 0;
        options.handle_signals = false;
        ServerController controller(std::move(options));
        MainWindow window(controller);
        controller.set_front_end(&window);
        controller.create();
        window.apply_program_state();
        window.show();

        EXPECT_EQ(window.windowTitle(), "Korvel Ftp Server");
        QTabWidget* tabs = window.tabs();
        EXPECT_EQ(tabs->tabPosition(), QTabWidget::South);
        QStringList names;
        for (int i = 0; i < tabs->count(); ++i) names << tabs->tabText(i);
        EXPECT_EQ(names, QStringList({"System Log", "Ftp Server", "Active Clients", "File Monitoring",
                                      "File Transfers", "About.."}));
        EXPECT_EQ(tabs->currentIndex(), 5);
        bool product_shown = false;
        for (const QLabel* label : tabs->widget(5)->findChildren<QLabel*>())
            product_shown = product_shown || label->text() == "KORVEL FTP SERVER";
        EXPECT_TRUE(product_shown);
        EXPECT_EQ(window.version_label()->text().toStdString(), controller.version_text());

        EXPECT_EQ(window.state_field()->text(), "Ftp Stopped");
        EXPECT_TRUE(window.state_field()->styleSheet().contains("background-color"));
        EXPECT_EQ(window.client_field()->text(), "-");
        EXPECT_EQ(window.message_field()->text(), "-");
        window.display_tick();
        EXPECT_EQ(window.state_field()->text(), "Stopped");
        EXPECT_EQ(window.client_field()->text(), "No Clients");

        controller.set_placement(window.current_placement());
        controller.destroy();
        controller.set_front_end(nullptr);
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace korvel::app

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
