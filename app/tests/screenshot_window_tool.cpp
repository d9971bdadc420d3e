// Saves what the X display shows as PNG files, for the test that runs the program under Xvfb (no
// window manager there, so the whole screen is the picture). Reads one file name per line from
// standard input and answers each with "ok" or "failed" once the file is written; ends at the end
// of its input. One process for all pictures: starting a Qt program per picture is slow.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    std::string file;
    while (std::getline(std::cin, file)) {
        const bool saved = screen && screen->grabWindow(0).save(QString::fromStdString(file), "PNG");
        std::cout << (saved ? "ok" : "failed") << std::endl;
    }
    return 0;
}
